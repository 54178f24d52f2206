/*
 * Tests the complete-set health check. check_health_verdict judges a report against the expected
 * identities, and helpers render an unfinished wait and an exit status as text. health_result
 * picks which failure to report, and run_complete_set_health runs real node fixture scripts.
 * HealthInstall builds an installation root holding the runtime, the health script and its helper
 * scripts, and writes expected.json into a separate workspace. Cases steer the fixture scripts
 * through extra members of that expectation. error_text reduces each result to one string, empty
 * on success, so every case compares a single text.
 */
#include "backend/health_runner.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "backend_fixture.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/hook_at.hpp"
#include "platform/basics/environment.hpp"
#include "platform/basics/host.hpp"
#include "update_state/files/layout.hpp"

namespace velmora::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::JsonObject;
using base::JsonValue;
using testing::error_text;
using update_state::layout::kHealthScriptPath;

// A parse failure is recorded and a null JsonValue returned, so the case still runs and fails
// visibly.
JsonValue json(std::string_view text) {
  auto value = base::parse_json(text);
  if (!value) ADD_FAILURE() << text << ": " << value.error();
  return value ? *value : JsonValue();
}

// The rows give the order of checks. First the report must have type exactly "health" and ok
// exactly true; otherwise it is refused with its string error, or "incomplete checks" when there
// is none. An empty error is kept: "Health refused: ". Then the expectation's identities must be
// strings, and only then are the report's identities compared exactly, appReleaseId before
// skillSetId; "rel-1 " with a trailing space mismatches.
TEST(CheckHealthVerdict, RefusalThenIdentitiesInOrder) {
  // The extra member "other" shows that members beyond the two identities do not matter.
  const std::string expected = R"({"appReleaseId":"rel-1","skillSetId":"set-1","other":1})";
  struct Case {
    std::string report;
    std::string expectation;
    std::string result;
  } cases[] = {
      {R"({"type":"health","ok":true,"appReleaseId":"rel-1","skillSetId":"set-1","x":[]})", expected, ""},
      {R"({"type":"health","ok":"true","appReleaseId":"rel-1","skillSetId":"set-1","error":"why"})", expected,
       "Health refused: why"},
      {R"({"type":"health","ok":1,"appReleaseId":"rel-1","skillSetId":"set-1"})", expected,
       "Health refused: incomplete checks"},
      {R"({"type":"health","ok":false,"error":""})", expected, "Health refused: "},
      {R"({"type":"health","ok":false,"error":5})", expected, "Health refused: incomplete checks"},
      {R"({"type":"Health","ok":true,"appReleaseId":"rel-1","skillSetId":"set-1"})", expected,
       "Health refused: incomplete checks"},
      {R"({"ok":true,"appReleaseId":"rel-1","skillSetId":"set-1","error":"no type"})", expected,
       "Health refused: no type"},
      {R"([{"type":"health","ok":true}])", expected, "Health refused: incomplete checks"},
      {R"("health")", expected, "Health refused: incomplete checks"},
      {R"({"type":"health","ok":true,"appReleaseId":"rel-1","skillSetId":"set-2"})", expected,
       "Health target identity mismatch: skillSetId"},
      {R"({"type":"health","ok":true,"appReleaseId":"rel-1 ","skillSetId":"set-2"})", expected,
       "Health target identity mismatch: appReleaseId"},
      {R"({"type":"health","ok":true,"skillSetId":"set-1"})", expected,
       "Health target identity mismatch: appReleaseId"},
      {R"({"type":"health","ok":true,"appReleaseId":"rel-1","skillSetId":null})", expected,
       "Health target identity mismatch: skillSetId"},
      // The expectation is looked at before the report's identities.
      {R"({"type":"health","ok":true,"appReleaseId":"x","skillSetId":"y"})", R"({"skillSetId":"set-1"})",
       "Missing expected health appReleaseId"},
      {R"({"type":"health","ok":true,"appReleaseId":"rel-1","skillSetId":"y"})",
       R"({"appReleaseId":"rel-1","skillSetId":7})", "Missing expected health skillSetId"},
      {R"({"type":"health","ok":true})", "null", "Missing expected health appReleaseId"},
      // A refusal comes before a broken expectation.
      {R"({"type":"health","ok":false})", "null", "Health refused: incomplete checks"},
  };
  for (auto& c : cases)
    EXPECT_EQ(error_text(backend::check_health_verdict(json(c.report), json(c.expectation))), c.result) << c.report;
}

TEST(UnfinishedHealthText, RendersWhatTheWaitGave) {
  using Received = backend::StartupReceiver::Received;
  using Outcome = backend::StartupReceiver::Outcome;
  auto failure = [](std::string text) {
    return Received{Outcome::item,
                    backend::StartupPipeMessage{backend::StartupPipeMessage::Kind::failure, std::move(text)}};
  };
  struct Case {
    Received received;
    std::string text;
  } cases[] = {
      {failure("backend closed its startup pipe before becoming ready"),
       R"(Ok(Err("backend closed its startup pipe before becoming ready")))"},
      {failure("say \"hi\" \\ now"), R"(Ok(Err("say \"hi\" \\ now")))"},
      {failure(std::string("a\nb\rc\td\0e", 9) + "\x01\x7f"), R"(Ok(Err("a\nb\rc\td\0e\u{1}\u{7f}")))"},
      {failure("caf\xC3\xA9 \xE2\x80\x8B"), "Ok(Err(\"caf\xC3\xA9 \\u{200b}\"))"},
      {Received{Outcome::timeout, std::nullopt}, "Err(Timeout)"},
      {Received{Outcome::disconnected, std::nullopt}, "Err(Disconnected)"},
  };
  for (auto& c : cases)
    EXPECT_EQ(backend::unfinished_health_text(c.received), "Complete-set health did not finish: " + c.text);
}

// Codes 0 to 0x7fffffff print in decimal. A negative int prints as its unsigned 32-bit value in
// lower-case hex, so -1 becomes 0xffffffff. With no code, the signal number is printed.
TEST(HealthExitStatusText, DecimalHexadecimalOrSignal) {
  struct Case {
    platform::ExitStatus status;
    std::string text;
  } cases[] = {
      {{0, 0}, "exit code: 0"},
      {{2, 0}, "exit code: 2"},
      {{255, 0}, "exit code: 255"},
      {{0x7fffffff, 0}, "exit code: 2147483647"},
      {{static_cast<int>(0x80000000u), 0}, "exit code: 0x80000000"},
      {{static_cast<int>(0xC0000005u), 0}, "exit code: 0xc0000005"},
      {{-1, 0}, "exit code: 0xffffffff"},
      {{std::nullopt, 9}, "signal: 9"},
  };
  for (auto& c : cases) EXPECT_EQ(backend::health_exit_status_text(c.status), c.text);
}

// The rules apply in this order. A failed wait wins, then a job that did not stop. A process that
// did not exit normally comes next, even if its outcome passed. Then a refusal beats a non-zero
// code, so code 3 with "why" gives the refusal. Every failure after a normal exit appends
// "\nBackend diagnostic: " and the tail.
TEST(HealthResult, FirstRuleThatApplies) {
  using platform::ExitStatus;
  const Result<void> passed = ok();
  const Result<void> refused = fail("Health refused: why");
  struct Case {
    Result<ExitStatus> wait;
    Result<void> job;
    bool exited;
    Result<void> outcome;
    std::string result;
  } cases[] = {
      {fail("wait failed"), fail("Backend job did not stop; resources were not changed"), false, refused,
       "wait failed"},
      {ExitStatus{0, 0}, fail("Backend job did not stop; resources were not changed"), false, refused,
       "Backend job did not stop; resources were not changed"},
      {ExitStatus{0, 0}, ok(), false, refused, "Health did not exit normally"},
      {ExitStatus{0, 0}, ok(), false, passed, "Health did not exit normally"},
      {ExitStatus{0, 0}, ok(), true, passed, ""},
      {ExitStatus{0, 0}, ok(), true, refused, "Health refused: why\nBackend diagnostic: trace"},
      {ExitStatus{3, 0}, ok(), true, refused, "Health refused: why\nBackend diagnostic: trace"},
      {ExitStatus{3, 0}, ok(), true, passed, "Health exited with exit code: 3\nBackend diagnostic: trace"},
      {ExitStatus{std::nullopt, 9}, ok(), true, passed, "Health exited with signal: 9\nBackend diagnostic: trace"},
  };
  // The tail holds "  trace\n" but is reported as "trace", with the spaces and the final newline
  // trimmed.
  auto tail = backend::make_diagnostic_tail();
  **tail->lock() = "  trace\n";
  for (auto& c : cases)
    EXPECT_EQ(error_text(backend::health_result(backend::HealthStop{c.wait, c.job, c.exited}, c.outcome, tail)),
              c.result);

  // With an empty tail, no diagnostic line is appended at all.
  auto empty = backend::make_diagnostic_tail();
  EXPECT_EQ(error_text(backend::health_result(backend::HealthStop{ExitStatus{2, 0}, ok(), true}, passed, empty)),
            "Health exited with exit code: 2");
}

// A node binary placed into a test installation: a hard link to the system's
// runtime, or to a copy made once per test binary when linking is refused.
void place_runtime(const fs::path& target) {
  const fs::path system = fs::canonical(node_on_path());
  std::error_code error;
  // The error_code overload makes a refused link, for example across file systems, return instead
  // of throwing.
  fs::create_hard_link(system, target, error);
  if (!error) return;
  // Static, so the fallback copy is made at most once per test binary and then reused.
  static testing::TempDir cache;
  static const fs::path copy = [&] {
    fs::path at = cache / "node";
    fs::copy_file(system, at);
    return at;
  }();
  // Links to the cached copy instead; if even that is refused, the file is copied.
  fs::create_hard_link(copy, target, error);
  if (error) fs::copy_file(copy, target);
}

fs::path health_fixture(const std::string& name) {
  return fs::path(VELMORA_SOURCE_DIR) / "tests/fixtures/health" / name;
}

// An installation root with the runtime and one health script, and a health
// workspace holding expected.json.
struct HealthInstall {
  // with_runtime false leaves node absent, for the start-failure tests.
  explicit HealthInstall(const std::string& script, bool with_runtime = true) {
    fs::create_directories(root / "resources/node");
    if (with_runtime) place_runtime(root / fs::path(platform::kNodeRuntimePath));
    fs::path backend = root / fs::path(kHealthScriptPath).parent_path();
    fs::create_directories(backend);
    // An empty name skips the health script, so the runtime starts and finds nothing to run.
    if (!script.empty()) fs::copy_file(health_fixture(script), root / fs::path(kHealthScriptPath));
    fs::copy_file(health_fixture("lib.js"), backend / "lib.js");
    fs::copy_file(fixture_script("lib"), backend / "backend_lib.js");
  }
  // The expectation with the expected identities and `extra`, written as
  // expected.json.
  JsonValue expect(JsonObject extra = {}) {
    // The identities match the fixture report's defaults, so only a steered report with release-8
    // or skills-4 mismatches.
    extra.emplace("appReleaseId", "release-7");
    extra.emplace("skillSetId", "skills-3");
    JsonValue value(std::move(extra));
    // Written to disk because the script receives the path of expected.json as its argument, as
    // the environment test below shows.
    testing::write_text(workspace / "expected.json", base::write_json(value));
    return value;
  }
  Result<void> run(const JsonValue& expectation, std::chrono::milliseconds wait = backend::kHealthRecordWait) {
    return backend::run_complete_set_health(root.path(), workspace.path(), expectation, wait);
  }
  testing::TempDir root, workspace;
};

// The steering members tell report.js what to print, how to exit, or which signal to die by. ran
// is the diagnostic it writes to stderr. In the 20000-x case the tail keeps only its last 16384
// bytes: 16375 x's plus the 9 bytes of "\nstopping", so "health checks ran" itself is dropped.
// 65537 bytes on one line exceed the pipe reader's line limit and fail the read, while 30000 pass
// the reader and fail the JSON size limit instead.
TEST(RunCompleteSetHealth, JudgesTheFirstRecordAndTheScriptsEnd) {
  const std::string ran = "\nBackend diagnostic: health checks ran";
  const std::string bad_line = "not json";
  // A duplicate key, refused by the strict reader. The expected text is taken from that reader,
  // not written out here.
  const std::string twice = R"({"type":"health","ok":true,"ok":true})";
  struct Case {
    std::string script;
    JsonObject steer;
    std::chrono::milliseconds wait;
    std::string result;
    // A file of the workspace the script leaves once it runs: a short wait
    // may end before a busy machine has even started the script, which is
    // then stopped only once it runs.
    std::string running = {};
  } cases[] = {
      {"report.js", {}, backend::kHealthRecordWait, ""},
      {"report.js",
       {{"fixtureReport", json(R"({"type":"health","ok":true,"appReleaseId":"release-8","skillSetId":"skills-3"})")}},
       backend::kHealthRecordWait,
       "Health target identity mismatch: appReleaseId" + ran},
      {"report.js",
       {{"fixtureReport", json(R"({"type":"health","ok":true,"appReleaseId":"release-7","skillSetId":"skills-4"})")}},
       backend::kHealthRecordWait,
       "Health target identity mismatch: skillSetId" + ran},
      {"report.js",
       {{"fixtureReport", json(R"({"type":"health","ok":false,"error":"skills missing"})")}},
       backend::kHealthRecordWait,
       "Health refused: skills missing" + ran},
      {"report.js",
       {{"fixtureReport", json(R"({"type":"health","ok":false})")}},
       backend::kHealthRecordWait,
       "Health refused: incomplete checks" + ran},
      {"report.js",
       {{"fixtureReport", json(R"({"type":"ready","ok":true,"appReleaseId":"release-7","skillSetId":"skills-3"})")}},
       backend::kHealthRecordWait,
       "Health refused: incomplete checks" + ran},
      // The strict reader's own texts, without a prefix.
      {"report.js",
       {{"fixtureLine", bad_line}},
       backend::kHealthRecordWait,
       base::parse_strict_json(bad_line, backend::kHealthReportLimit).error() + ran},
      {"report.js",
       {{"fixtureLine", twice}},
       backend::kHealthRecordWait,
       base::parse_strict_json(twice, backend::kHealthReportLimit).error() + ran},
      // 30,000 bytes 0xFF arrive as 90,000 bytes of U+FFFD.
      {"report.js", {{"fixtureBytes", 30000}}, backend::kHealthRecordWait, "JSON size limit" + ran},
      {"report.js",
       {{"fixtureBytes", 65537}},
       backend::kHealthRecordWait,
       R"(Complete-set health did not finish: Ok(Err("failed to read bounded backend startup pipe: )"
       R"(line exceeds bounded reader limit")))" +
           ran},
      {"report.js", {{"fixtureExit", 2}}, backend::kHealthRecordWait, "Health exited with exit code: 2" + ran},
      // What the script writes while it is being stopped is in the text too.
      {"report.js",
       {{"fixtureExit", 3}, {"fixtureLate", std::string(20000, 'x') + "\nstopping"}},
       backend::kHealthRecordWait,
       "Health exited with exit code: 3\nBackend diagnostic: " + std::string(16375, 'x') + "\nstopping"},
      {"report.js", {{"fixtureSignal", "SIGKILL"}}, backend::kHealthRecordWait, "Health exited with signal: 9" + ran},
      {"no_output.js",
       {},
       backend::kHealthRecordWait,
       R"(Complete-set health did not finish: Ok(Err("backend closed its startup pipe before becoming ready")))"
       "\nBackend diagnostic: no checks ran"},
      {"silent.js",
       {},
       400ms,
       "Complete-set health did not finish: Err(Timeout)\nBackend diagnostic: still checking",
       "checking"},
      // Still running 5 s after stdin closed: the outcome no longer counts.
      {"hang.js", {}, backend::kHealthRecordWait, "Health did not exit normally"},
      {"hang.js", {{"fixtureQuiet", true}}, 400ms, "Health did not exit normally"},
  };
  for (auto& c : cases) {
    HealthInstall install(c.script);
    auto expectation = install.expect(c.steer);
    // The check stops its script only once the file exists.
    std::optional<velmora::testing::HookAt> held;
    // Only the silent.js row sets running. The hook holds the check at fault point index 1 until
    // the script's file exists, and if the file never appears the expectation fails.
    if (!c.running.empty())
      held.emplace(std::string(backend::kHealthFaultPoints[1]), [running = install.workspace / c.running] {
        EXPECT_TRUE(testing::wait_until([&] { return fs::exists(running); })) << running;
      });
    // The script name and the steering JSON identify which row failed.
    EXPECT_EQ(error_text(install.run(expectation, c.wait)), c.result)
        << c.script << " " << base::write_json(JsonValue(c.steer));
  }
}

// A missing runtime gives OS error 2, and a runtime file without an execute bit gives OS error 13,
// both prefixed "Cannot start complete-set health: ". With no script, node starts but closes the
// pipe, and its "Cannot find module" appears in the diagnostic.
TEST(RunCompleteSetHealth, StartFailures) {
  {
    HealthInstall install("report.js", /*with_runtime=*/false);
    EXPECT_EQ(error_text(install.run(install.expect())),
              "Cannot start complete-set health: No such file or directory (os error 2)");
  }
  {
    HealthInstall install("report.js", /*with_runtime=*/false);
    // write_text adds no execute permission, so starting this file is refused.
    testing::write_text(install.root / fs::path(platform::kNodeRuntimePath), "not a program");
    EXPECT_EQ(error_text(install.run(install.expect())),
              "Cannot start complete-set health: Permission denied (os error 13)");
  }
  {
    // The runtime starts but finds no script: it ends with its own error.
    HealthInstall install("");
    auto result = error_text(install.run(install.expect()));
    EXPECT_TRUE(result.starts_with(
        R"(Complete-set health did not finish: Ok(Err("backend closed its startup pipe before becoming ready")))"
        "\nBackend diagnostic: "))
        << result;
    EXPECT_NE(result.find("Cannot find module"), std::string::npos) << result;
  }
}

// The result does not hang on which step of the check the machine ran
// first: the script may end before its token is written, and the thread
// that reads its stderr may run long after the script has gone.
TEST(RunCompleteSetHealth, ResultsCarryTheSameTextWhicheverStepComesFirst) {
  using Order = HandshakeOrder;
  // Each row names the step order the handshake is forced into, and the result text must match the
  // one from an undisturbed run.
  struct Case {
    std::string script;
    JsonObject steer;
    Order order;
    std::string result;
  } cases[] = {
      {"no_output.js",
       {},
       Order::token_after_end,
       R"(Complete-set health did not finish: Ok(Err("backend closed its startup pipe before becoming ready")))"
       "\nBackend diagnostic: no checks ran"},
      {"report.js",
       {{"fixtureReport", json(R"({"type":"health","ok":false,"error":"skills missing"})")}},
       Order::late_diagnostics,
       "Health refused: skills missing\nBackend diagnostic: health checks ran"},
      {"report.js",
       {{"fixtureExit", 3}, {"fixtureLate", "stopping"}},
       Order::late_diagnostics,
       "Health exited with exit code: 3\nBackend diagnostic: health checks ran\nstopping"},
  };
  for (auto& c : cases) {
    HealthInstall install(c.script);
    auto expectation = install.expect(c.steer);
    // Kept alive through the run on the next line, so the forced order applies to that run.
    const auto disturbed = disturbed_handshake(c.order);
    EXPECT_EQ(error_text(install.run(expectation)), c.result)
        << c.script << " " << base::write_json(JsonValue(c.steer));
  }
}

// The script's environment is rebuilt. SystemRoot and NUMBER_OF_PROCESSORS pass through, even when
// empty, and unset Windows variables stay absent. PATH, PELLOMAR_UPDATE_CONTEXT, PELLOMAR_DATA_DIR
// and FIXTURE_INHERITED do not reach the script. Every home and temp variable points at the
// workspace, alongside three markers set to "1".
TEST(RunCompleteSetHealth, ScriptGetsOnlyItsOwnEnvironmentArgumentsAndToken) {
  ScopedEnv env;
  env.set("SystemRoot", "C:\\Windows");
  env.set("NUMBER_OF_PROCESSORS", "");
  for (auto name : {"WINDIR", "ComSpec", "PATHEXT", "SystemDrive", "PROCESSOR_ARCHITECTURE"})
    env.set(name, std::nullopt);
  env.set("PATH", "/usr/bin:/bin");
  env.set("PELLOMAR_UPDATE_CONTEXT", "{}");
  env.set("PELLOMAR_DATA_DIR", "/elsewhere");
  env.set("FIXTURE_INHERITED", "leak");

  HealthInstall install("environment.js");
  ASSERT_EQ(error_text(install.run(install.expect())), "");
  auto received = base::parse_json(testing::read_text(install.workspace / "received.json"));
  ASSERT_TRUE(received) << received.error();

  const std::string workspace = install.workspace.path().string();
  JsonObject wanted{{"SystemRoot", "C:\\Windows"},
                    {"NUMBER_OF_PROCESSORS", ""},
                    {"PELLOMAR_UPDATE_HEALTH", "1"},
                    {"PELLOMAR_DESKTOP", "1"},
                    {"PYTHONDONTWRITEBYTECODE", "1"}};
  for (auto name : {"HOME", "USERPROFILE", "APPDATA", "LOCALAPPDATA", "TEMP", "TMP", "TMPDIR"})
    wanted.emplace(name, workspace);
  EXPECT_EQ(*received->find("env"), JsonValue(wanted));
  EXPECT_EQ(*received->find("home"), JsonValue(workspace));
  EXPECT_EQ(*received->find("tmp"), JsonValue(workspace));
  EXPECT_EQ(*received->find("cwd"), JsonValue(workspace));
  EXPECT_EQ(*received->find("argv"), JsonValue(base::JsonList{(install.root / fs::path(kHealthScriptPath)).string(),
                                                              (install.workspace / "expected.json").string()}));
  // The whole first line, its one line feed included.
  const std::regex token("\\{\"token\":\"desktop-" + std::to_string(platform::current_process_id()) +
                         "-[1-9][0-9]*00\",\"type\":\"start\"\\}\n");
  // The regex requires the token line to carry this process's id followed by a number with a
  // non-zero first digit that ends in "00".
  EXPECT_TRUE(std::regex_match(received->find("token")->as_string(), token)) << received->find("token")->as_string();

  // The runner itself leaves the workspace as it was.
  std::set<std::string> names;
  // Only the names directly in the workspace are collected; nothing beyond expected.json and the
  // script's received.json may appear.
  for (auto& entry : fs::directory_iterator(install.workspace.path())) names.insert(entry.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"expected.json", "received.json"}));
}

// detach.js records two process ids in pids.txt, and both must already be dead when the run
// returns.
TEST(RunCompleteSetHealth, ProcessesTheScriptLeftAreGoneWhenItReturns) {
  HealthInstall install("detach.js");
  ASSERT_EQ(error_text(install.run(install.expect())), "");
  auto pids = read_pids(install.workspace / "pids.txt");
  ASSERT_EQ(pids.size(), 2u);
  for (long pid : pids) EXPECT_FALSE(process_alive(pid)) << pid;
}

}  // namespace
}  // namespace velmora::shell
