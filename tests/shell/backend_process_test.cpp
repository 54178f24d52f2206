/*
 * Tests how the Node backend is located, started and stopped. It covers environment overrides and
 * candidate paths for the runtime and script, the development root, the start token line, and
 * spawn_node_backend's handshake with real fixture scripts, including success, error records,
 * timeouts and bad output. It also checks that every process a backend leaves behind ends when the
 * job is terminated, when the backend is stopped, or when its owner is killed with SIGKILL. The
 * timing tests wait real seconds: five for a stop and twenty for a silent backend.
 */
#include "backend/backend_process.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <fstream>
#include <regex>

#include "backend_fixture.hpp"
#include "base/json/reader.hpp"
#include "platform/basics/environment.hpp"
#include "platform/basics/host.hpp"
#include "platform/basics/pipe_io.hpp"
#include "platform/job_keeper/keeper_program_linux.hpp"

namespace velmora::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Creates the parent folders and a one-byte file, which is enough for the lookups to count it as a
// file.
void touch(const fs::path& file) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "x";
}

// Unset and empty both mean no override. A path through ".." comes back normalized, so
// folder/../node gives root/node. A folder or a missing path is an error that names the variable
// and the path.
TEST(ResolveEnvFileOverride, UnsetEmptyFileOrError) {
  testing::TempDir root;
  touch(root.path() / "node");
  fs::create_directory(root.path() / "folder");
  struct Case {
    std::optional<std::string> value;
    std::string outcome;  // "unset", the path, or the error text
  } cases[] = {
      {std::nullopt, "unset"},
      {"", "unset"},
      {(root.path() / "folder/../node").string(), (root.path() / "node").string()},
      {(root.path() / "folder").string(),
       "PELLOMAR_NODE_EXE does not point to a file: " + (root.path() / "folder").string()},
      {(root.path() / "missing").string(),
       "PELLOMAR_NODE_EXE does not point to a file: " + (root.path() / "missing").string()},
  };
  for (auto& c : cases) {
    ScopedEnv env("PELLOMAR_NODE_EXE", c.value);
    auto found = backend::resolve_env_file_override("PELLOMAR_NODE_EXE");
    // Folds Result<optional<path>> into one string: the error text, the path, or "unset" when no
    // override was found.
    EXPECT_EQ(!found ? found.error() : *found ? (*found)->string() : "unset", c.outcome);
  }
}

// The runtime is looked for as node/<name>, then <name>, then resources/node/<name>; the script as
// app/server.js, then server.js, then resources/app/server.js. The first file that exists wins. An
// empty PELLOMAR_NODE_EXE and an unset PELLOMAR_SERVER_JS leave the choice to the candidates.
TEST(FindNodeRuntimeAndScript, OverrideFirstThenCandidatesInOrder) {
  const std::string node(platform::kNodeFileName);
  struct Case {
    std::vector<std::string> files;  // below the resource directory
    std::string runtime;             // relative to it, or the error text
    std::string script;
  } cases[] = {
      {{"node/" + node, node, "resources/node/" + node, "app/server.js", "server.js"}, "node/" + node, "app/server.js"},
      {{node, "resources/node/" + node, "server.js", "resources/app/server.js"}, node, "server.js"},
      {{"resources/node/" + node, "resources/app/server.js"}, "resources/node/" + node, "resources/app/server.js"},
      {{},
       "Bundled Node.js runtime was not found. Rebuild the desktop distribution with " +
           std::string(platform::kNodeRuntimePath) + ".",
       "Bundled Node backend was not found. The desktop distribution must include "
       "resources/app/server.js and backend/**."},
  };
  for (auto& c : cases) {
    testing::TempDir resources;
    for (auto& file : c.files) touch(resources.path() / file);
    ScopedEnv env;
    env.set("PELLOMAR_NODE_EXE", "");
    env.set("PELLOMAR_SERVER_JS", std::nullopt);
    auto runtime = backend::find_node_runtime(resources.path());
    auto script = backend::find_backend_script(resources.path());
    // Shows paths relative to the resource directory so that the expectations do not depend on the
    // temporary location.
    auto shown = [&](const Result<fs::path>& r) { return r ? fs::relative(*r, resources.path()).string() : r.error(); };
    EXPECT_EQ(shown(runtime), c.runtime);
    EXPECT_EQ(shown(script), c.script);
  }
  // A folder where the runtime should be is skipped; an override wins.
  testing::TempDir resources;
  fs::create_directories(resources.path() / "node" / node);
  touch(resources.path() / "resources/node" / node);
  touch(resources.path() / "elsewhere.js");
  ScopedEnv env("PELLOMAR_SERVER_JS", (resources.path() / "elsewhere.js").string());
  EXPECT_EQ(backend::find_node_runtime(resources.path()).value_or(""), resources.path() / "resources/node" / node);
  EXPECT_EQ(backend::find_backend_script(resources.path()).value_or(""), resources.path() / "elsewhere.js");
  // An override that points at a folder is an error; the lookup does not fall back to the
  // candidate that exists.
  env.set("PELLOMAR_NODE_EXE", (resources.path() / "node").string());
  auto refused = backend::find_node_runtime(resources.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "PELLOMAR_NODE_EXE does not point to a file: " + (resources.path() / "node").string());
}

// The root is the parent of the last path component named exactly "build", and the executable's
// own name counts. So "/a/build/x/build/y/prog" gives "/a/build/x", and "/a/b/build" gives "/a/b".
// The match is case-sensitive and whole-word, and a relative path gives no root.
TEST(DevelopmentRoot, ParentOfTheNearestBuildFolder) {
  struct Case {
    std::string executable;
    std::optional<std::string> root;
  } cases[] = {
      {"/src/app/build/default/src/main/zelko-agent", "/src/app"},
      {"/a/build/x/build/y/prog", "/a/build/x"},
      {"/a/b/build", "/a/b"},
      {"/build/prog", "/"},
      {"/a/Build/prog", std::nullopt},
      {"/a/builds/prog", std::nullopt},
      {"relative/prog", std::nullopt},
  };
  for (auto& c : cases) {
    auto root = backend::development_root_of(c.executable);
    EXPECT_EQ(root ? std::optional<std::string>(root->string()) : std::nullopt, c.root) << c.executable;
  }
}

// The token is "desktop-<pid>-<time>", where time is nanoseconds since the epoch cut to a multiple
// of 100: 1700000000123456789 becomes 1700000000123456700. A time before the epoch gives 0.
TEST(StartToken, CompactTokenThenTypeAndOneLineFeed) {
  using namespace std::chrono;
  struct Case {
    system_clock::time_point now;
    std::string line;
  } cases[] = {
      {system_clock::time_point(nanoseconds(1700000000123456789LL)),
       "{\"token\":\"desktop-4321-1700000000123456700\",\"type\":\"start\"}\n"},
      {system_clock::time_point(nanoseconds(-5000)), "{\"token\":\"desktop-4321-0\",\"type\":\"start\"}\n"},
  };
  for (auto& c : cases) EXPECT_EQ(backend::start_token_line(4321, c.now), c.line);

  std::optional<platform::UniqueFd> none;
  auto absent = backend::send_start_token(none);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), "Node backend did not expose a startup stdin pipe");
  // The first end is the read end, so writing the token to it fails with EBADF.
  auto ends = platform::make_pipe();
  ASSERT_TRUE(ends);
  std::optional<platform::UniqueFd> wrong_end(std::move(ends->first));
  auto refused = backend::send_start_token(wrong_end);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "failed to send desktop start token: Bad file descriptor (os error 9)");
  // A child that no longer reads its stdin is judged by its stdout instead.
  std::optional<platform::UniqueFd> orphaned(std::move(ends->second));
  EXPECT_TRUE(backend::send_start_token(orphaned));
}

// Looks up v.a, or v.a.b when b is given, and returns null when a step is missing.
const base::JsonValue* member(const base::JsonValue& v, const std::string& a, const std::string& b = "") {
  const auto* first = v.find(a);
  return b.empty() || !first ? first : first->find(b);
}

// The ready fixture reports its port, token, environment and working directory. Without a context,
// the desktop's stale PELLOMAR_UPDATE_CONTEXT must not reach the child, and the report shows null;
// with one, the text arrives unchanged. Inherited variables pass through, PELLOMAR_PORT carries
// the asked port 0, and the working directory is the script's folder.
TEST(SpawnNodeBackend, ReadyBackendGetsTokenAndEnvironmentAndKeepsItsLaterLines) {
  struct Case {
    std::string name;
    std::optional<std::string> context;
    base::JsonValue expected_context;
  } cases[] = {
      {"no updater context", std::nullopt, nullptr},
      {"with updater context", R"({"dataRoot":"/d","installRoot":"/i","trust":{}})",
       R"({"dataRoot":"/d","installRoot":"/i","trust":{}})"},
  };
  for (auto& c : cases) {
    BackendFixture fixture("ready");
    fixture.env.set("FIXTURE_REPORT", (fixture.data.path() / "report.json").string());
    fixture.env.set("FIXTURE_INHERITED", "kept");
    fixture.env.set("PELLOMAR_UPDATE_CONTEXT", "stale value of the desktop");
    fixture.host.describe_update_context = [&]() -> Result<std::optional<std::string>> { return c.context; };
    auto backend = backend::spawn_node_backend(fixture.host, fixture.data.path(), 0);
    ASSERT_TRUE(backend) << c.name << ": " << backend.error();
    auto report = base::parse_json(read_text(fixture.data.path() / "report.json"));
    ASSERT_TRUE(report) << report.error();
    auto port = member(*report, "port")->as_u64();
    EXPECT_EQ(backend->url, "http://127.0.0.1:" + std::to_string(port) + "/");
    // A nonzero time ending in "00" follows from the 100-nanosecond cut shown in the StartToken
    // test.
    std::regex token("\\{\"token\":\"desktop-" + std::to_string(platform::current_process_id()) +
                     "-[1-9][0-9]*00\",\"type\":\"start\"\\}\n");
    EXPECT_TRUE(std::regex_match(member(*report, "token")->as_string(), token))
        << member(*report, "token")->as_string();
    EXPECT_EQ(*member(*report, "env", "PELLOMAR_PORT"), base::JsonValue("0"));
    EXPECT_EQ(*member(*report, "env", "PELLOMAR_DATA_DIR"), base::JsonValue(fixture.data.path().string()));
    EXPECT_EQ(*member(*report, "env", "PELLOMAR_DESKTOP"), base::JsonValue("1"));
    EXPECT_EQ(*member(*report, "env", "PYTHONDONTWRITEBYTECODE"), base::JsonValue("1"));
    EXPECT_EQ(*member(*report, "env", "FIXTURE_INHERITED"), base::JsonValue("kept"));
    EXPECT_EQ(*member(*report, "env", "PELLOMAR_UPDATE_CONTEXT"), c.expected_context) << c.name;
    EXPECT_EQ(*member(*report, "cwd"), base::JsonValue(fixture_script("ready").parent_path().string()));

    ASSERT_TRUE(backend->control);
    // After ready, the control channel keeps delivering the child's later stdout lines; kPatience
    // bounds the wait.
    auto later = backend->control->receive_until(std::chrono::steady_clock::now() + kPatience);
    ASSERT_EQ(later.outcome, backend::StartupReceiver::Outcome::item);
    EXPECT_EQ(later.item->text, R"({"type":"later","n":1})");

    ::testing::internal::CaptureStderr();
    backend::stop_backend(*backend);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // try_wait gives an error-or-optional status, and both layers must hold a value, which shows
    // stop_backend reaped the child.
    auto status = backend->child.try_wait();
    ASSERT_TRUE(status && *status);
    EXPECT_EQ((*status)->code, 0) << "left on its own when stdin closed, not killed";
  }
}

TEST(SpawnNodeBackend, WaitsForABackendThatTakesItsTime) {
  BackendFixture fixture("ready");
  // Readiness is delayed by 1.5 s, well inside the 20-second limit, so the spawn must wait rather
  // than fail.
  fixture.env.set("FIXTURE_DELAY_MS", "1500");
  auto started = std::chrono::steady_clock::now();
  auto backend = backend::spawn_node_backend(fixture.host, fixture.data.path(), 0);
  ASSERT_TRUE(backend) << backend.error();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1500ms);
  EXPECT_TRUE(backend->url.starts_with("http://127.0.0.1:"));
  backend::stop_backend(*backend);
}

// The error is the record's message, or "backend startup failed" when the record has none, and the
// child's stderr follows on a "Backend diagnostic:" line. Output that is too long, invalid,
// carries a wrong URL, or ends right after ready fails without diagnostics.
TEST(SpawnNodeBackend, FailuresStopTheChildAndCarryItsDiagnostics) {
  struct Case {
    std::string script;
    std::optional<std::string> message;
    std::string error;  // a trailing '*' matches any rest
  } cases[] = {
      {"error_record", "port busy", "port busy\nBackend diagnostic: error backend: giving up"},
      {"error_record", std::nullopt, "backend startup failed\nBackend diagnostic: error backend: giving up"},
      {"exit_at_once", std::nullopt,
       "backend closed its startup pipe before becoming ready\nBackend diagnostic: fatal: cannot start"},
      {"long_line", std::nullopt, "failed to read bounded backend startup pipe: line exceeds bounded reader limit"},
      {"invalid_json", std::nullopt, "backend startup record was not valid JSON: *"},
      {"wrong_url", std::nullopt,
       "backend startup URL must be an unauthenticated http://127.0.0.1:<ephemeral-port>/ URL"},
      {"ready_then_exit", std::nullopt, "Node backend exited immediately after startup (code Some(1))"},
  };
  for (auto& c : cases) {
    BackendFixture fixture(c.script);
    fixture.env.set("FIXTURE_MESSAGE", c.message);
    auto backend = backend::spawn_node_backend(fixture.host, fixture.data.path(), 0);
    ASSERT_FALSE(backend) << c.script;
    // The parser's message varies, so the test asks for the prefix and at least one more
    // character.
    if (c.error.ends_with('*')) {
      std::string prefix = c.error.substr(0, c.error.size() - 1);
      EXPECT_TRUE(backend.error().starts_with(prefix)) << backend.error();
      EXPECT_GT(backend.error().size(), prefix.size()) << backend.error();
    } else {
      EXPECT_EQ(backend.error(), c.error) << c.script;
    }
  }
}

// What a failed start reports does not hang on which of its steps the
// machine ran first: a child may end before its token is written, and the
// thread that reads its stderr may run long after its stdout has closed.
TEST(SpawnNodeBackend, FailuresCarryTheSameTextWhicheverStepComesFirst) {
  using Order = HandshakeOrder;
  struct Case {
    std::string script;
    Order order;
    std::string error;
  } cases[] = {
      {"exit_at_once", Order::token_after_end,
       "backend closed its startup pipe before becoming ready\nBackend diagnostic: fatal: cannot start"},
      {"exit_at_once", Order::late_diagnostics,
       "backend closed its startup pipe before becoming ready\nBackend diagnostic: fatal: cannot start"},
      {"error_record", Order::late_diagnostics, "backend startup failed\nBackend diagnostic: error backend: giving up"},
  };
  for (auto& c : cases) {
    BackendFixture fixture(c.script);
    // The order holds only while the returned hook lives, so it is kept in a named local for the
    // whole spawn and replaced on each iteration.
    const auto disturbed = disturbed_handshake(c.order);
    auto backend = backend::spawn_node_backend(fixture.host, fixture.data.path(), 0);
    ASSERT_FALSE(backend) << c.script;
    EXPECT_EQ(backend.error(), c.error) << c.script << " " << static_cast<int>(c.order);
  }
}

TEST(SpawnNodeBackend, StartErrorsBeforeAnyChild) {
  struct Case {
    std::string node, script;
    std::string error;
  } cases[] = {
      {"/nonexistent/node", "ready", "PELLOMAR_NODE_EXE does not point to a file: /nonexistent/node"},
      {"", "/nonexistent/server.js", "PELLOMAR_SERVER_JS does not point to a file: /nonexistent/server.js"},
      {"/etc/hostname", "ready", "Cannot start bundled Node backend /etc/hostname: *"},
  };
  for (auto& c : cases) {
    BackendFixture fixture(c.script);
    // An empty node keeps the runtime found on PATH; a script beginning with "/" replaces the
    // fixture script.
    if (!c.node.empty()) fixture.env.set("PELLOMAR_NODE_EXE", c.node);
    if (c.script.starts_with("/")) fixture.env.set("PELLOMAR_SERVER_JS", c.script);
    auto backend = backend::spawn_node_backend(fixture.host, fixture.data.path(), 0);
    ASSERT_FALSE(backend);
    // /etc/hostname is a file but cannot be executed, so the failure comes at start with an OS
    // text after the colon.
    if (c.error.ends_with('*'))
      EXPECT_TRUE(backend.error().starts_with(c.error.substr(0, c.error.size() - 1))) << backend.error();
    else
      EXPECT_EQ(backend.error(), c.error);
  }
  BackendFixture fixture("ready");
  // A failing describe_update_context aborts the spawn, and its text is returned unchanged.
  fixture.host.describe_update_context = []() -> Result<std::optional<std::string>> {
    return fail("poisoned lock: another task failed inside");
  };
  auto backend = backend::spawn_node_backend(fixture.host, fixture.data.path(), 0);
  ASSERT_FALSE(backend);
  EXPECT_EQ(backend.error(), "poisoned lock: another task failed inside");
}

TEST(SpawnNodeBackend, AJobKeeperThatOthersMayWriteIsNamedInTheError) {
  // The backend's job cannot be made with such a keeper; what the user reads
  // must say which program and which permission, so that it can be mended.
  testing::TempDir folder;
  const fs::path keeper = folder.path() / platform::kJobKeeperPath;
  fs::create_directories(keeper.parent_path());
  std::ofstream(keeper) << "#!/bin/sh\n";
  // Mode 0757 gives write permission to all other users, which the keeper check refuses.
  fs::permissions(keeper, fs::perms(0757), fs::perm_options::replace);
  struct KeeperFolder {
    // Points keeper lookup at the temporary folder. The destructor restores the default even when
    // an ASSERT leaves the test early.
    explicit KeeperFolder(const fs::path& at) { platform::keeper::look_for_keeper_in(at); }
    ~KeeperFolder() { platform::keeper::look_for_keeper_in(std::nullopt); }
  } keeper_folder(folder.path());
  BackendFixture fixture("ready");
  auto backend = backend::spawn_node_backend(fixture.host, fixture.data.path(), 0);
  ASSERT_FALSE(backend);
  EXPECT_EQ(backend.error(), "CreateJobObjectW failed; desktop child ownership is unavailable: job keeper " +
                                 keeper.string() + " may be written by any user (mode 0757)");
}

TEST(SpawnNodeBackend, SilentBackendFailsAfterTwentySeconds) {
  BackendFixture fixture("silent");
  auto started = std::chrono::steady_clock::now();
  // The silent fixture never reports ready, so the spawn gives up at 20 seconds and appends the
  // child's stderr.
  auto backend = backend::spawn_node_backend(fixture.host, fixture.data.path(), 0);
  auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(backend);
  EXPECT_EQ(backend.error(),
            "Node backend did not become ready within 20 seconds\n"
            "Backend diagnostic: silent backend is waiting");
  EXPECT_GE(elapsed, 20s);
}

struct DetachedBackend {
  BackendFixture fixture{"detach"};
  // Starts as a failure so that backend has a value before the spawn in the constructor body runs.
  Result<backend::BackendHandle> backend = fail("not started");
  std::vector<long> pids;
  DetachedBackend() {
    fixture.env.set("FIXTURE_PID_FILE", (fixture.data.path() / "pids").string());
    backend = backend::spawn_node_backend(fixture.host, fixture.data.path(), 0);
    // The detach fixture writes the pids of the processes it leaves behind; they are read only
    // after a successful spawn.
    if (backend) pids = read_pids(fixture.data.path() / "pids");
  }
};

TEST(KillOnClose, TerminatingTheJobEndsEveryRecordedProcess) {
  DetachedBackend started;
  ASSERT_TRUE(started.backend) << started.backend.error();
  ASSERT_EQ(started.pids.size(), 4u);
  for (long pid : started.pids) EXPECT_TRUE(process_alive(pid)) << pid;
  // Terminating the job must end all four recorded processes, not only the direct child.
  ASSERT_TRUE(backend::terminate_backend_job(started.backend->job));
  EXPECT_TRUE(all_gone_within(started.pids, kPatience));
}

TEST(KillOnClose, StoppingTheBackendEndsWhatItLeftBehind) {
  DetachedBackend started;
  ASSERT_TRUE(started.backend) << started.backend.error();
  ASSERT_EQ(started.pids.size(), 4u);
  ::testing::internal::CaptureStderr();
  backend::stop_backend(*started.backend);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(all_gone_within(started.pids, kPatience));
}

TEST(KillOnClose, OwnerKilledWithSigkillTakesEveryRecordedProcess) {
  auto report = platform::make_pipe();
  ASSERT_TRUE(report);
  // The forked owner starts the backend and reports its pids through the pipe. SIGKILL lets the
  // owner run no cleanup, so the recorded processes must end through job ownership alone.
  pid_t owner = ::fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    // The child drops its read end and the parent drops its write end, so the parent's read
    // reaches end of file instead of hanging if the owner dies before writing "end".
    report->first.reset();
    DetachedBackend started;
    std::string text;
    for (long pid : started.pids) text += std::to_string(pid) + "\n";
    (void)platform::write_all(report->second, text + "end\n");
    // Keeps the owner alive until it is killed, and keeps the forked child from returning into the
    // test runner.
    for (;;) ::pause();
  }
  report->second.reset();
  auto pids = velmora::testing::to_pids(velmora::testing::read_lines_until(report->first, "end"));
  ASSERT_EQ(pids.size(), 4u);
  for (long pid : pids) EXPECT_TRUE(process_alive(pid)) << pid;
  ASSERT_EQ(::kill(owner, SIGKILL), 0);
  int status;
  // Reaps the owner so it is truly gone before the processes it owned are checked.
  ASSERT_EQ(::waitpid(owner, &status, 0), owner);
  EXPECT_TRUE(all_gone_within(pids, kPatience));
}

TEST(StopChild, KillsAChildThatIgnoresItsClosedStdinAfterFiveSeconds) {
  // This child keeps reading stdin and keeps a timer, so closing its stdin alone does not end it.
  auto spawned = platform::spawn_in_job(
      platform::SpawnRequest{node_on_path(), {"-e", "process.stdin.resume(); setInterval(() => {}, 1000)"}, "", {}});
  ASSERT_TRUE(spawned);
  auto started = std::chrono::steady_clock::now();
  // stop_child closes stdin, waits five seconds, then kills with SIGKILL, as the signal and
  // elapsed checks show.
  backend::stop_child(spawned->child, std::move(spawned->pipes.stdin_write));
  auto elapsed = std::chrono::steady_clock::now() - started;
  auto status = spawned->child.try_wait();
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->signal, SIGKILL);
  EXPECT_GE(elapsed, 5s);
  // Ends anything left in the job so that the test leaves no process behind.
  EXPECT_TRUE(backend::terminate_backend_job(spawned->job));
}

TEST(TakeAndStopBackend, EmptySlotStoredBackendAndBrokenLock) {
  backend::BackendSlot empty;
  ::testing::internal::CaptureStderr();
  // An empty slot is a silent no-op.
  backend::take_and_stop_backend(empty);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  BackendFixture fixture("ready");
  auto backend = backend::spawn_node_backend(fixture.host, fixture.data.path(), 0);
  ASSERT_TRUE(backend) << backend.error();
  // The child is copied before the backend moves into the slot so that its exit can still be
  // checked afterwards.
  auto child = backend->child;
  backend::BackendSlot slot;
  **slot.lock() = std::move(*backend);
  // Takes the backend out, leaving the slot empty, and stops it in order, which lets the child
  // exit with code 0.
  backend::take_and_stop_backend(slot);
  EXPECT_FALSE(slot.lock().value()->has_value());
  auto status = child.try_wait();
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->code, 0) << "stopped in order: stdin closed, the backend left";
  backend::take_and_stop_backend(slot);  // finds the slot empty

  auto kept = backend::spawn_node_backend(fixture.host, fixture.data.path(), 0);
  ASSERT_TRUE(kept) << kept.error();
  auto kept_child = kept->child;
  backend::BackendSlot broken;
  // Leaving the scope by an exception while the guard is held breaks the slot.
  // take_and_stop_backend then leaves it alone, and the child keeps running.
  try {
    auto held = broken.lock();
    **held = std::move(*kept);
    throw 1;
  } catch (int) {
  }
  backend::take_and_stop_backend(broken);
  auto running = kept_child.try_wait();
  ASSERT_TRUE(running);
  EXPECT_FALSE(running->has_value()) << "a broken slot is left alone";
}

}  // namespace
}  // namespace velmora::shell
