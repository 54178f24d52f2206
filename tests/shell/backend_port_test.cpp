/*
 * Tests how the backend port file in the data directory is read and remembered, and how
 * start_backend, restart_backend_after_update and start_backend_on_port use that file around real
 * Node fixture backends. PortFixture adds a FIXTURE_REPORT path to BackendFixture. The ready
 * fixture writes its environment to that report, so asked_port can show which PELLOMAR_PORT a
 * start asked for. PortHolder keeps a backend listening so that a later start finds its remembered
 * port taken. Stderr is captured around calls to check the exact "#1205" lines. Each case gets its
 * own TempDir so no port file carries over between cases.
 */
#include "shell/backend_port.hpp"

#include <gtest/gtest.h>

#include <map>

#include "backend_fixture.hpp"
#include "base/json/reader.hpp"
#include "base/url/url.hpp"
#include "odd_files.hpp"

namespace velmora::shell {
namespace {

namespace fs = std::filesystem;

using testing::write_text;

// Returns nullopt for a missing file so that cases can tell "no file written" apart from an empty
// file.
std::optional<std::string> file_text(const fs::path& file) {
  if (!fs::exists(file)) return std::nullopt;
  return read_text(file);
}

// Assumes the handle's URL parses and names an explicit port; the value() calls stop the test
// otherwise, rather than yielding a made-up port.
std::uint16_t port_of(const backend::BackendHandle& handle) { return base::parse_url(handle.url).value().port.value(); }

// The PELLOMAR_PORT the ready fixture was given, from its report.
std::string asked_port(const fs::path& report) {
  // When the report does not parse, returns a text no port can equal, so the comparison that
  // follows fails with a readable value.
  auto value = base::parse_json(read_text(report));
  if (!value) return "no report";
  return value->find("env")->find("PELLOMAR_PORT")->as_string();
}

// Accepted: one leading plus, leading zeros ("000…080" reads as 80), and ASCII or Unicode white
// space around the number, such as a no-break space before it and a line separator after it.
// Rejected: 0, anything above 65535 including overflow, a sign alone or a minus, trailing or inner
// junk, a doubled plus, a byte that is not valid UTF-8, an empty file and a missing file.
TEST(ReadBackendPort, AcceptedNotationsAndEverythingElse) {
  struct Case {
    std::optional<std::string> content;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"+8080\n", 8080},
      {" 08080 \r\n", 8080},
      {"\xC2\xA0"
       "8080\xE2\x80\xA8",
       8080},
      {"000000000000000000000000080", 80},
      {"65535", 65535},
      {"1", 1},
      {"0", std::nullopt},
      {"65536", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"-1", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"", std::nullopt},
      {"8080a", std::nullopt},
      {"80 80", std::nullopt},
      {"++8080", std::nullopt},
      {"8080\xFF", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  // A case with no content writes no file, which checks the missing-file path.
  for (auto& c : cases) {
    testing::TempDir data;
    if (c.content) write_text(data.path() / "backend-port", *c.content);
    EXPECT_EQ(read_backend_port(data.path()), c.port) << c.content.value_or("(no file)");
  }
}

// No file gets the port in plain decimal, and the same port in another notation ("+8080\n") is
// left untouched. A different port or junk is replaced. Port 80 in an http URL leaves no file,
// since only an explicit port is written, and a URL that does not parse writes nothing. Every case
// must stay silent on stderr.
TEST(RememberBackendPort, WritesOnlyANewExplicitPort) {
  struct Case {
    std::optional<std::string> before;
    std::string url;
    std::optional<std::string> after;
  } cases[] = {
      {std::nullopt, "http://127.0.0.1:8080/", "8080"},     {"+8080\n", "http://127.0.0.1:8080/", "+8080\n"},
      {"8080", "http://127.0.0.1:9090/", "9090"},           {"junk", "http://127.0.0.1:9090/", "9090"},
      {std::nullopt, "http://127.0.0.1:80/", std::nullopt}, {"7", "not a url", "7"},
  };
  for (auto& c : cases) {
    testing::TempDir data;
    if (c.before) write_text(data.path() / "backend-port", *c.before);
    ::testing::internal::CaptureStderr();
    // Returns nothing to the caller, so its only sign of failure is a line on stderr.
    remember_backend_port(data.path(), c.url);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(file_text(data.path() / "backend-port"), c.after) << c.url;
  }
  // A data directory that does not exist makes the write fail; the OS error text is printed, not
  // returned.
  testing::TempDir root;
  ::testing::internal::CaptureStderr();
  remember_backend_port(root.path() / "missing", "http://127.0.0.1:8080/");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "#1205: cannot remember backend port 8080: No such file or directory (os error 2)\n");
}

// What another program or a user may have put in the file's place reads as
// no port, and the write that follows neither blocks nor goes through it:
// it fails, says so, and leaves the thing as it was.
TEST(BackendPortFile, WhatIsNotASmallRegularFileIsNoPortAndIsNeverWrittenThrough) {
  // Expected write error for each odd kind. at() throws for a kind not listed, so every kind
  // odd_files yields must have an entry here.
  const std::map<testing::OddFile::Kind, std::string> write_errors{
      {testing::OddFile::Kind::folder, "Is a directory (os error 21)"},
      {testing::OddFile::Kind::fifo, "Not a regular file"},
      {testing::OddFile::Kind::link_to_device, "Too many levels of symbolic links (os error 40)"},
  };
  for (const auto& odd : testing::odd_files()) {
    testing::TempDir data;
    const fs::path file = data.path() / "backend-port";
    testing::place_odd_file(file, odd.kind);
    // symlink_status sees the entry itself rather than its target, so the later comparison proves
    // the write neither replaced nor removed it.
    const auto before = fs::symlink_status(file).type();
    EXPECT_EQ(read_backend_port(data.path()), std::nullopt) << odd.name;
    ::testing::internal::CaptureStderr();
    remember_backend_port(data.path(), "http://127.0.0.1:8080/");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "#1205: cannot remember backend port 8080: " + write_errors.at(odd.kind) + "\n")
        << odd.name;
    EXPECT_EQ(fs::symlink_status(file).type(), before) << odd.name;
  }

  // A link to a user's file: its port is read, but a new one is never
  // written into the user's file.
  testing::TempDir data;
  write_text(data.path() / "notes.txt", "9090");
  fs::create_symlink(data.path() / "notes.txt", data.path() / "backend-port");
  EXPECT_EQ(read_backend_port(data.path()), 9090);
  ::testing::internal::CaptureStderr();
  remember_backend_port(data.path(), "http://127.0.0.1:8080/");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "#1205: cannot remember backend port 8080: Too many levels of symbolic links (os error 40)\n");
  EXPECT_EQ(read_text(data.path() / "notes.txt"), "9090");
  EXPECT_TRUE(fs::is_symlink(data.path() / "backend-port"));

  // A hard link to a user's file, which O_NOFOLLOW does not stop: the port
  // is read from it, and the new port replaces the name, not the user's bytes.
  testing::TempDir linked;
  write_text(linked.path() / "notes.txt", "9090");
  fs::create_hard_link(linked.path() / "notes.txt", linked.path() / "backend-port");
  EXPECT_EQ(read_backend_port(linked.path()), 9090);
  remember_backend_port(linked.path(), "http://127.0.0.1:8080/");
  EXPECT_EQ(read_text(linked.path() / "notes.txt"), "9090");
  // notes.txt still holds 9090 while the port reads 8080, so the write replaced the directory
  // entry and broke the hard link instead of writing in place.
  EXPECT_EQ(read_backend_port(linked.path()), 8080);

  // A port with more white space around it than such a file ever holds.
  testing::TempDir padded;
  write_text(padded.path() / "backend-port", "8080" + std::string(300, ' '));
  EXPECT_EQ(read_backend_port(padded.path()), std::nullopt);
}

// The report path is initialized before the constructor body runs, so env.set already sees it. It
// lives in the data directory, so it goes away with the fixture.
struct PortFixture : BackendFixture {
  explicit PortFixture(const std::string& script = "ready") : BackendFixture(script) {
    env.set("FIXTURE_REPORT", report.string());
  }
  fs::path port_file() const { return data.path() / "backend-port"; }
  fs::path report = data.path() / "report.json";
};

TEST(StartBackend, TheSamePortComesBackOnTheNextStart) {
  PortFixture fixture;
  // With no port file, the first start asks for port 0, meaning any free port, and then remembers
  // the port actually bound.
  auto first = start_backend(fixture.host);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(asked_port(fixture.report), "0");
  std::uint16_t port = port_of(*first);
  EXPECT_EQ(file_text(fixture.port_file()), std::to_string(port));
  backend::stop_backend(*first);

  // A padded notation of the same port must be read, asked for again, and left unrewritten because
  // it is unchanged.
  write_text(fixture.port_file(), " +" + std::to_string(port) + "\n");
  auto second = start_backend(fixture.host);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(asked_port(fixture.report), std::to_string(port));
  EXPECT_EQ(port_of(*second), port);
  EXPECT_EQ(file_text(fixture.port_file()), " +" + std::to_string(port) + "\n") << "no rewrite";
  backend::stop_backend(*second);
}

// A running backend that holds a port another start will ask for.
struct PortHolder {
  // Spawns directly on port 0, so no port file is read or written. fixture must stay declared
  // before backend, because this initializer uses fixture's host and data.
  PortHolder() : backend(backend::spawn_node_backend(fixture.host, fixture.data.path(), 0)) {}
  ~PortHolder() {
    if (backend) backend::stop_backend(*backend);
  }
  std::uint16_t port() const { return port_of(*backend); }
  PortFixture fixture;
  Result<backend::BackendHandle> backend;
};

// Without an updater context, a taken remembered port costs one stderr line and a retry on a free
// port, and the new port replaces the old one in the file.
TEST(StartBackend, TakenPortFallsBackToAFreeOneWithoutAnUpdaterContext) {
  PortHolder holder;
  ASSERT_TRUE(holder.backend) << holder.backend.error();
  std::uint16_t taken = holder.port();

  PortFixture fixture;
  write_text(fixture.port_file(), std::to_string(taken));
  ::testing::internal::CaptureStderr();
  auto started = start_backend(fixture.host);
  std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(printed, "#1205: backend port " + std::to_string(taken) +
                         " did not start, taking a free one: cannot listen: EADDRINUSE\n");
  EXPECT_NE(port_of(*started), taken);
  EXPECT_EQ(file_text(fixture.port_file()), std::to_string(port_of(*started)));
  backend::stop_backend(*started);
}

// With an updater context, the listen error is returned silently and the port file is deleted, so
// the next start asks for port 0 again.
TEST(StartBackend, TakenPortWithAnUpdaterContextFailsAndForgetsThePort) {
  PortHolder holder;
  ASSERT_TRUE(holder.backend) << holder.backend.error();
  std::uint16_t taken = holder.port();

  PortFixture fixture;
  fixture.host.has_update_context = []() -> Result<bool> { return true; };
  fixture.host.describe_update_context = []() -> Result<std::optional<std::string>> {
    return std::optional<std::string>("{}");
  };
  write_text(fixture.port_file(), std::to_string(taken));
  ::testing::internal::CaptureStderr();
  auto failed = start_backend(fixture.host);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "cannot listen: EADDRINUSE");
  EXPECT_FALSE(fs::exists(fixture.port_file()));

  auto next = start_backend(fixture.host);
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(asked_port(fixture.report), "0");
  backend::stop_backend(*next);
}

// The file holds "0", which reads as no port, yet it must survive both a child that exits at once
// and a has_update_context that fails before any spawn.
TEST(StartBackend, FailuresThatLeaveThePortFileAlone) {
  struct Case {
    std::string name;
    std::string script;
    bool poisoned;
    std::string error;
  } cases[] = {
      {"no remembered port", "exit_at_once", false,
       "backend closed its startup pipe before becoming ready\nBackend diagnostic: fatal: cannot start"},
      {"broken updater lock", "ready", true, "poisoned lock: another task failed inside"},
  };
  for (auto& c : cases) {
    PortFixture fixture(c.script);
    if (c.poisoned)
      fixture.host.has_update_context = []() -> Result<bool> {
        return fail("poisoned lock: another task failed inside");
      };
    write_text(fixture.port_file(), "0");
    auto failed = start_backend(fixture.host);
    ASSERT_FALSE(failed) << c.name;
    EXPECT_EQ(failed.error(), c.error) << c.name;
    EXPECT_EQ(file_text(fixture.port_file()), "0") << c.name;
  }
  testing::TempDir root;
  write_text(root.path() / "file", "");
  // The data directory would sit below a regular file, so it cannot be created, and the error
  // names the directory before the OS text.
  ScopedEnv env("PELLOMAR_DATA_DIR", (root.path() / "file" / "data").string());
  auto unresolved = start_backend(backend::BackendHost{});
  ASSERT_FALSE(unresolved);
  EXPECT_TRUE(unresolved.error().starts_with("Cannot create private desktop data directory " +
                                             (root.path() / "file" / "data").string() + ": "))
      << unresolved.error();
}

TEST(RestartBackendAfterUpdate, AsksTheRememberedPortAndForgetsItOnFailure) {
  PortFixture fixture;
  write_text(fixture.port_file(), "junk");
  // Junk in the file makes the restart ask for port 0; on success the file is left alone.
  auto restarted = restart_backend_after_update(fixture.port_file(), fixture.host, fixture.data.path());
  ASSERT_TRUE(restarted) << restarted.error();
  EXPECT_EQ(asked_port(fixture.report), "0");
  EXPECT_EQ(file_text(fixture.port_file()), "junk") << "remembering is the caller's step";
  backend::stop_backend(*restarted);

  PortFixture failing("exit_at_once");
  write_text(failing.port_file(), "junk");
  auto failed = restart_backend_after_update(failing.port_file(), failing.host, failing.data.path());
  ASSERT_FALSE(failed);
  // A failed restart deletes the remembered port so that the next start cannot ask for it again.
  EXPECT_FALSE(fs::exists(failing.port_file()));

  // A deletion the system refuses is named after the start's error.
  fs::create_directories(failing.data.path() / "blocked" / "inside");
  // The "port file" here is a non-empty directory, so deleting it fails with ENOTEMPTY. That text
  // follows the start's error after "; ".
  auto refused = start_backend_on_port(failing.data.path() / "blocked", failing.host, failing.data.path(), 1234);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("backend closed its startup pipe before becoming ready"));
  EXPECT_TRUE(refused.error().ends_with("; cannot invalidate backend port: Directory not empty (os error 39)"))
      << refused.error();
}

}  // namespace
}  // namespace velmora::shell
