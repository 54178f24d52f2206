// The whole program killed in the middle of an in-place update. A real
// zelko-agent on a demo installation, with a test backend that asks for the
// update, is stopped by SIGKILL at one named point of the transaction (or of
// its roll-back, or inside the health check); the program is then started
// again on the same installation and data directory. That start must come up
// with exactly the release before the update or exactly the one after it
// (resources, distribution.json, committed.json, the active skill set and
// its packages, the saved conversations), show its backend, and leave nothing
// of the transaction behind; the killed run must leave no process behind.
//
// Every case copies one prepared installation (large files as hard links:
// the updater only renames and removes them), so a case costs two starts of
// the program. The prepared installation and the two reference states are
// made once and kept in the build folder beside a stamp of the programs they
// were made with.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "agent_harness.hpp"
#include "backend/health_runner.hpp"
#include "base/encoding/sha256.hpp"
#include "base/json/reader.hpp"
#include "fixtures/process_probe.hpp"
#include "update/transaction/fault_points.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_agent::differences;
using test_agent::Display;
using test_agent::kFirstPaintEntry;
using test_agent::Process;
using test_agent::quoted;
using test_agent::read_state;
using test_agent::read_text;
using test_agent::run_capture;
using test_agent::wait_until;
using test_agent::write_state;

const fs::path kSource = VELMORA_SOURCE_DIR;
// Only a fault makes a wait last this long; a busy machine never should.
constexpr std::chrono::seconds kPatience{120};

const std::string kOldVersion = "2026.1214.1";
const std::string kNewVersion = "2026.1215.1";
const std::string kKillPointVariable = "VELMORA_KILL_AT";
const std::regex kNavigateEntry("#1379: navigate ([0-9]+) ms after splash");

// A conversation the backend saved before the update; no release may lose or
// change it.
const std::string kConversations =
    R"({"conversations":[{"build":{"finished":true},"id":"saved-before-update","title":"Saved before the update"}],)"
    R"("version":2})";

size_t count_lines(const std::string& text, const std::regex& pattern) {
  size_t count = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) count += std::regex_match(line, pattern) ? 1 : 0;
  return count;
}

// Copies `from` to `to`; files of 1 MiB or more become hard links.
void copy_tree_linked(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path target = to / it->path().lexically_relative(from);
    if (it->is_symlink())
      fs::copy_symlink(it->path(), target);
    else if (it->is_directory())
      fs::create_directory(target);
    else if (it->file_size() >= (1u << 20))
      fs::create_hard_link(it->path(), target);
    else
      fs::copy_file(it->path(), target);
  }
}

// ---- the state that makes a release ----------------------------------------

// Name → digest of everything that says which release is installed. The data
// directory's path and the time of installation, which committed.json
// records, are taken out first so that states of different copies compare.
using ReleaseState = test_agent::DigestState;

std::string digest_of_file(const fs::path& file, const fs::path& data) {
  std::error_code ec;
  if (fs::is_symlink(file, ec)) return "link";
  if (!fs::exists(file, ec)) return "missing";
  if (fs::is_directory(file, ec)) return "folder";
  std::string text = read_text(file);
  test_agent::replace_all(text, data.string(), "<data>");
  test_agent::blank_values(text, "installedAt", test_agent::kDigits, false, "0");
  return base::sha256_hex(text);
}

const base::JsonValue* member(const std::optional<base::JsonValue>& value, const char* key) {
  return value ? value->find(key) : nullptr;
}

ReleaseState release_state(const fs::path& install, const fs::path& data) {
  ReleaseState state;
  const fs::path resources = install / "resources";
  if (fs::exists(resources))
    for (auto& entry : fs::recursive_directory_iterator(resources))
      state["resources/" + entry.path().lexically_relative(resources).string()] = digest_of_file(entry.path(), data);
  for (const char* file : {"distribution.json", ".updates/committed.json"})
    state[file] = digest_of_file(install / file, data);
  state["conversations.json"] = digest_of_file(data / "conversations.json", data);

  // The active skill set, the set's catalog and every package it names.
  const fs::path store = data / "skill-store";
  state["skill-store/active.json"] = digest_of_file(store / "active.json", data);
  auto parse = [](const fs::path& file) -> std::optional<base::JsonValue> {
    auto value = base::parse_json(read_text(file));
    return value ? std::optional(*value) : std::nullopt;
  };
  const auto active = parse(store / "active.json");
  const auto* set_id = member(active, "skillSetId");
  if (!set_id || !set_id->is_string()) return state;
  const fs::path set_file = store / "sets" / (set_id->as_string() + ".json");
  state["skill-store/active set"] = digest_of_file(set_file, data);
  const auto set = parse(set_file);
  const auto* skills = member(set, "skills");
  if (!skills || !skills->is_list()) return state;
  for (const auto& skill : skills->as_list()) {
    const auto* id = skill.find("id");
    const auto* revision = skill.find("revision");
    if (!id || !revision || !id->is_string() || !revision->is_string()) continue;
    const fs::path package = store / "packages" / id->as_string() / revision->as_string();
    state["skill-store/packages/" + id->as_string()] = digest_of_file(package, data);
    if (fs::is_directory(package))
      for (auto& entry : fs::recursive_directory_iterator(package))
        state["skill-store/packages/" + entry.path().lexically_relative(store / "packages").string()] =
            digest_of_file(entry.path(), data);
  }
  return state;
}

// ---- the prepared installation -----------------------------------------------

// A newer signed release, as its backend stages it: the .updates/next folder
// and the release's skill packages in the skill store's staging area.
struct StagedRelease {
  fs::path next, staging;
  std::string tx, digest;
};

struct Prepared {
  fs::path install;  // laid out by make-demo.sh, never started
  StagedRelease passing, failing;
  ReleaseState before, after;  // the states before and after a whole update
};

// One copy of the prepared installation, the program started on it on a
// display of its own, and the test backend it runs.
class Installation {
 public:
  Installation(const fs::path& dir, const fs::path& prepared_install, const Display& display)
      : dir_(dir), display_(display) {
    fs::remove_all(dir_);
    copy_tree_linked(prepared_install, install());
    fs::create_directories(control());
    fs::create_directories(dir_ / "backend");
    for (const char* file : {"control.js", "lib.js"})
      fs::copy_file(kSource / "tests/fixtures/backends" / file, dir_ / "backend" / file);
  }
  ~Installation() {
    for (auto& p : started_) p.kill_now();
    // A passing case's copy is only disk: the matrix would otherwise keep
    // tens of megabytes per case. A failing one stays for a look.
    std::error_code ignored;
    if (!::testing::Test::HasFailure()) fs::remove_all(dir_, ignored);
  }

  fs::path install() const { return dir_ / "install"; }
  fs::path data() const { return dir_ / "data"; }
  fs::path control() const { return dir_ / "control"; }

  Process& start(const std::string& tag, const std::optional<std::string>& kill_point = std::nullopt) {
    started_.push_back(Process::start({(install() / "zelko-agent").string()},
                                      {{"DISPLAY", display_.name},
                                       {"WAYLAND_DISPLAY", std::nullopt},
                                       {"PELLOMAR_NODE_EXE", std::nullopt},
                                       {"PELLOMAR_DATA_DIR", data().string()},
                                       {"PELLOMAR_SERVER_JS", (dir_ / "backend/control.js").string()},
                                       {"FIXTURE_CONTROL_DIR", control().string()},
                                       {"FIXTURE_RESTART", std::nullopt},
                                       {kKillPointVariable, kill_point}},
                                      dir_ / (tag + ".stderr")));
    return started_.back();
  }

  std::string stderr_of(const std::string& tag) const { return read_text(dir_ / (tag + ".stderr")); }

  // The backend's page was asked for `times` times and window "main" is on
  // screen: it is shown at its first paint, which on a busy machine comes
  // after that request, and a close before it finds no window to close.
  bool shows_backend(const std::string& tag, size_t times) const {
    return wait_until(
        [&] {
          const std::string text = stderr_of(tag);
          return count_lines(text, kNavigateEntry) >= times && text.find(kFirstPaintEntry) != std::string::npos;
        },
        kPatience);
  }

  // The backend that runs now stages `release`, as after a download, and
  // has saved a conversation.
  void stage(const StagedRelease& release) const {
    copy_tree_linked(release.next, install() / ".updates/next");
    copy_tree_linked(release.staging, data() / "skill-store/staging" / release.tx);
    std::ofstream(data() / "conversations.json") << kConversations;
  }

  // The running backend prints the apply record of `release`.
  void request_update(const StagedRelease& release) const {
    const fs::path partial = control() / "apply.partial";
    std::ofstream(partial) << "{\"type\":\"apply\",\"txId\":\"" << release.tx << "\",\"digest\":\"" << release.digest
                           << "\"}\n";
    fs::rename(partial, control() / "apply.line");
  }

  // Asks every window of `p` to close, as a user does; true once the
  // program has ended with 0.
  bool close(Process& p) const {
    return close_until_ended(p, display_.name, XWINDOWS_TOOL, kPatience) == std::optional<int>(0);
  }

  // Live processes started from this copy: the program, its job keepers,
  // backends and health checks all name a path inside it.
  std::vector<long> processes() const { return velmora::testing::processes_naming(dir_.string()); }

  ReleaseState state() const { return release_state(install(), data()); }

 private:
  fs::path dir_;
  const Display& display_;
  std::deque<Process> started_;
};

// Runs a command; its standard output, or nothing when it failed.
std::optional<std::string> run_tool(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

// Signs a release newer than the prepared one under `dir`: the installed
// resources with a changed backend, one file more and `health` as its health
// check; the installed skills and one more.
std::optional<StagedRelease> sign_release(const fs::path& dir, const fs::path& install, const std::string& tx,
                                          const fs::path& health) {
  const fs::path resources = dir / "resources";
  const fs::path skills = dir / "skills";
  copy_tree_linked(install / "resources", resources);
  std::ofstream(resources / "app/server.js", std::ios::app) << "// " << kNewVersion << "\n";
  std::ofstream(resources / "app/extra.js") << "module.exports = 'new in " << kNewVersion << "';\n";
  fs::copy_file(health, resources / "app/backend/update-health.js", fs::copy_options::overwrite_existing);
  copy_tree_linked(install / "resources/python/Lib/site-packages/pellomar/skills", skills);
  fs::create_directories(skills / "release-notes");
  std::ofstream(skills / "release-notes/SKILL.md") << "# Release notes\n";
  auto digest = run_tool(std::string(SIGN_TOOL) + " next --install " + quoted(dir / "install") + " --tx-id " + tx +
                         " --data " + quoted(dir / "data") + " --resources " + quoted(resources) + " --skills " +
                         quoted(skills) + " --app-version " + kNewVersion + " --client-version " + kNewVersion +
                         " --bootstrap " + quoted(install / "zelko-agent") + " --sequence 2");
  if (!digest || digest->size() != 65) return std::nullopt;
  digest->pop_back();
  return StagedRelease{dir / "install/.updates/next", dir / "data/skill-store/staging" / tx, tx, *digest};
}

const std::string kPassingTx = "6f1c2a7e-5b43-4d8e-9a10-3c2b1d0e9f87";
const std::string kFailingTx = "0d9e8f7a-6b5c-4a3d-8e2f-1a0b9c8d7e6f";

StagedRelease staged_release(const fs::path& dir, const std::string& tx) {
  return StagedRelease{dir / "install/.updates/next", dir / "data/skill-store/staging" / tx, tx,
                       read_text(dir / "digest")};
}

// Makes the prepared installation in `root`; an error text when it fails.
std::string prepare(const fs::path& root) {
  const fs::path install = root / "install";
  const std::string demo = quoted(kSource / "scripts/make-demo.sh") + " -l -b " + quoted(VELMORA_BINARY_DIR) + " -v " +
                           kOldVersion + " " + quoted(install) + " >/dev/null";
  if (std::system(demo.c_str()) != 0) return "make-demo.sh failed";
  struct {
    const char* folder;
    const std::string& tx;
    fs::path health;
  } releases[] = {{"passing", kPassingTx, kSource / "demo/app/backend/update-health.js"},
                  {"failing", kFailingTx, kSource / "demo/failing-health/update-health.js"}};
  for (auto& r : releases) {
    auto release = sign_release(root / r.folder, install, r.tx, r.health);
    if (!release) return std::string("signing the ") + r.folder + " release failed";
    std::ofstream(root / r.folder / "digest") << release->digest;
  }

  // The two reference states: the prepared installation once it has started
  // and its backend has staged the update, and after the whole update.
  Display display;
  if (display.name.empty()) return "Xvfb did not start";
  const StagedRelease passing = staged_release(root / "passing", kPassingTx);
  for (const bool update : {false, true}) {
    Installation copy(root / (update ? "reference-after" : "reference-before"), install, display);
    Process& app = copy.start("app");
    if (!copy.shows_backend("app", 1)) return "the reference run shows no backend: " + copy.stderr_of("app");
    copy.stage(passing);
    if (update) {
      copy.request_update(passing);
      if (!copy.shows_backend("app", 2)) return "the reference update never ended: " + copy.stderr_of("app");
      const std::string attempt = read_text(copy.install() / ".updates/last-attempt.json");
      if (attempt != "{\"ok\":true,\"txId\":\"" + kPassingTx + "\"}") return "the reference update failed: " + attempt;
    }
    if (!copy.close(app)) return "the reference run did not end with 0: " + copy.stderr_of("app");
    std::ofstream(root / (update ? "after.state" : "before.state")) << write_state(copy.state());
  }
  return "";
}

// A stamp of what the prepared installation is made from: a rebuilt program,
// signing tool or test makes a new one.
std::string stamp() {
  std::string text;
  for (const fs::path& file : {fs::path(AGENT_EXECUTABLE), fs::path(SIGN_TOOL), fs::path("/proc/self/exe"),
                               kSource / "scripts/make-demo.sh", kSource / "tests/fixtures/backends/control.js"}) {
    struct stat info {};
    ::stat(file.c_str(), &info);
    text += std::to_string(info.st_size) + ":" + std::to_string(info.st_mtim.tv_sec) + "." +
            std::to_string(info.st_mtim.tv_nsec) + ";";
  }
  return base::sha256_hex(text).substr(0, 16);
}

// The prepared installation, made by the first test process that needs it;
// the others wait on the lock and use it. Nothing, with `error` set, when it
// cannot be made.
const Prepared* prepared(std::string& error) {
  static std::optional<Prepared> made;
  static std::string made_error;
  if (!made && made_error.empty()) {
    const fs::path base = fs::path(VELMORA_BINARY_DIR) / "test-output/update-crash";
    fs::create_directories(base);
    const int lock = ::open((base / "prepared.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ::flock(lock, LOCK_EX);
    const fs::path root = base / ("prepared-" + stamp());
    if (!fs::exists(root / "ready")) {
      for (auto& entry : fs::directory_iterator(base))
        if (entry.path().filename().string().starts_with("prepared-")) fs::remove_all(entry.path());
      made_error = prepare(root);
      if (made_error.empty()) std::ofstream(root / "ready") << "ready\n";
    }
    ::close(lock);
    if (made_error.empty())
      made = Prepared{root / "install", staged_release(root / "passing", kPassingTx),
                      staged_release(root / "failing", kFailingTx), read_state(read_text(root / "before.state")),
                      read_state(read_text(root / "after.state"))};
  }
  error = made_error;
  return made ? &*made : nullptr;
}

// ---- the matrix ---------------------------------------------------------------

enum class Outcome { before, after };

struct CrashCase {
  std::string point;
  bool failing_health;  // the release refuses its health check: a roll-back runs
  Outcome outcome;
};

void PrintTo(const CrashCase& row, std::ostream* out) {
  *out << row.point << (row.failing_health ? " (health refused)" : "");
}

std::vector<CrashCase> every_point() {
  std::vector<CrashCase> cases;
  // committed.json is the commit point: from there on the update stands.
  bool committed = false;
  for (auto point : update::kCommitFaultPoints) {
    committed = committed || point == "transaction.committed";
    cases.push_back({std::string(point), false, committed ? Outcome::after : Outcome::before});
  }
  for (auto point : backend::kHealthFaultPoints) cases.push_back({std::string(point), false, Outcome::before});
  for (auto point : update::kRollbackFaultPoints) cases.push_back({std::string(point), true, Outcome::before});
  return cases;
}

class UpdateKilledAt : public ::testing::TestWithParam<CrashCase> {};

TEST_P(UpdateKilledAt, RestartComesUpWithExactlyTheOldOrTheNewRelease) {
  const CrashCase& row = GetParam();
  std::string error;
  const Prepared* prepared_installation = prepared(error);
  ASSERT_TRUE(prepared_installation) << error;
  const Prepared& ready = *prepared_installation;
  ASSERT_NE(ready.before, ready.after);
  Display display;
  ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";
  const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  Installation copy(fs::path(VELMORA_BINARY_DIR) / "test-output/update-crash/cases" / name.substr(name.find('/') + 1),
                    ready.install, display);
  const StagedRelease& release = row.failing_health ? ready.failing : ready.passing;

  // The update, killed at the point.
  Process& killed = copy.start("killed", row.point);
  ASSERT_TRUE(copy.shows_backend("killed", 1)) << display.state() << "\n" << copy.stderr_of("killed");
  copy.stage(release);
  copy.request_update(release);
  EXPECT_EQ(killed.wait_exit(kPatience), std::nullopt) << copy.stderr_of("killed");
  ASSERT_TRUE(killed.status && WIFSIGNALED(*killed.status) && WTERMSIG(*killed.status) == SIGKILL)
      << copy.stderr_of("killed");
  EXPECT_NE(copy.stderr_of("killed").find("test hook: SIGKILL at " + row.point + " "), std::string::npos)
      << copy.stderr_of("killed");
  // Nothing it started outlives it: backend, health check, job keepers.
  EXPECT_TRUE(wait_until([&] { return copy.processes().empty(); }, kPatience));

  // The next start reconciles before its backend runs.
  Process& restarted = copy.start("restarted");
  ASSERT_TRUE(copy.shows_backend("restarted", 1)) << display.state() << "\n" << copy.stderr_of("restarted");
  const ReleaseState state = copy.state();
  const ReleaseState& expected = row.outcome == Outcome::after ? ready.after : ready.before;
  EXPECT_EQ(write_state(state), write_state(expected))
      << "differs from the release before the update at:" << differences(state, ready.before)
      << "\ndiffers from the release after it at:" << differences(state, ready.after);
  // Nothing of the transaction is left.
  for (const char* gone : {".updates/journal.json", ".updates/next"})
    EXPECT_FALSE(fs::exists(copy.install() / gone)) << gone;
  for (const char* emptied : {".updates/tx", ".updates/health"})
    EXPECT_TRUE(!fs::exists(copy.install() / emptied) || fs::is_empty(copy.install() / emptied)) << emptied;
  EXPECT_FALSE(fs::exists(copy.data() / "skill-store/staging" / release.tx));
  EXPECT_TRUE(copy.close(restarted)) << copy.stderr_of("restarted");
  EXPECT_TRUE(wait_until([&] { return copy.processes().empty(); }, kPatience));
}

INSTANTIATE_TEST_SUITE_P(EveryPoint, UpdateKilledAt, ::testing::ValuesIn(every_point()), [](const auto& param_info) {
  std::string name = param_info.param.point;
  for (char& c : name)
    if (c == '.' || c == '-') c = '_';
  return name;
});

}  // namespace
}  // namespace velmora
