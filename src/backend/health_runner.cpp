#include "backend/health_runner.hpp"

#include <cstdint>
#include <optional>

#include "backend/backend_process.hpp"
#include "base/json/reader.hpp"
#include "platform/basics/environment.hpp"
#include "platform/basics/host.hpp"
#include "platform/basics/test_hooks.hpp"
#include "update_state/files/layout.hpp"
#include "update_state/records/describe.hpp"

namespace velmora::backend {

namespace fs = std::filesystem;
using base::JsonValue;
namespace layout = update_state::layout;

namespace {

// System variables the runtime may need to start at all; each is passed on
// only when it is set here, and unchanged.
constexpr std::string_view kCopiedVariables[] = {
    "SystemRoot", "WINDIR", "ComSpec", "PATHEXT", "SystemDrive", "NUMBER_OF_PROCESSORS", "PROCESSOR_ARCHITECTURE",
};

// The script's home and temporary folders, all the workspace, so that
// nothing it writes lands outside the folder its caller removes afterwards.
// TMPDIR is where the runtime looks for its temporary folder on Unix-like
// systems.
constexpr std::string_view kWorkspaceVariables[] = {
    "HOME", "USERPROFILE", "APPDATA", "LOCALAPPDATA", "TEMP", "TMP", "TMPDIR",
};

constexpr std::string_view kFlagVariables[] = {
    "PELLOMAR_UPDATE_HEALTH",
    "PELLOMAR_DESKTOP",
    "PYTHONDONTWRITEBYTECODE",
};

constexpr std::string_view kIdentityKeys[] = {"appReleaseId", "skillSetId"};

const JsonValue* string_member(const JsonValue& value, std::string_view key) {
  const JsonValue* member = value.find(std::string(key));
  return member && member->is_string() ? member : nullptr;
}

// The first stdout item decides: a line is the report, anything else means
// the script did not finish.
Result<void> judge_health_report(const StartupReceiver::Received& received, const JsonValue& expectation) {
  if (received.outcome != StartupReceiver::Outcome::item || received.item->kind != StartupPipeMessage::Kind::line)
    return fail(unfinished_health_text(received));
  auto report = base::parse_strict_json(received.item->text, kHealthReportLimit);
  if (!report) return fail(report.error());
  return check_health_verdict(*report, expectation);
}

}  // namespace

std::vector<std::string> health_environment(const fs::path& workspace) {
  std::vector<std::string> env;
  for (auto name : kCopiedVariables)
    if (auto value = platform::env_var(name)) env.push_back(std::string(name) + "=" + *value);
  for (auto name : kWorkspaceVariables) env.push_back(std::string(name) + "=" + workspace.string());
  for (auto name : kFlagVariables) env.push_back(std::string(name) + "=1");
  return env;
}

Result<void> check_health_verdict(const JsonValue& report, const JsonValue& expectation) {
  const JsonValue* type = string_member(report, "type");
  const JsonValue* passed = report.find("ok");
  // Anything but the boolean true refuses, also "true" as a text or 1.
  if (!type || type->as_string() != "health" || !passed || !passed->is_bool() || !passed->as_bool()) {
    const JsonValue* error = string_member(report, "error");
    return fail("Health refused: " + (error ? error->as_string() : std::string("incomplete checks")));
  }
  for (auto key : kIdentityKeys) {
    const JsonValue* expected = string_member(expectation, key);
    if (!expected) return fail("Missing expected health " + std::string(key));
    const JsonValue* found = string_member(report, key);
    if (!found || found->as_string() != expected->as_string())
      return fail("Health target identity mismatch: " + std::string(key));
  }
  return ok();
}

std::string unfinished_health_text(const StartupReceiver::Received& received) {
  std::string what;
  switch (received.outcome) {
    case StartupReceiver::Outcome::item: what = "Ok(Err(" + update_state::quote_text(received.item->text) + "))"; break;
    case StartupReceiver::Outcome::timeout: what = "Err(Timeout)"; break;
    case StartupReceiver::Outcome::disconnected: what = "Err(Disconnected)"; break;
  }
  return "Complete-set health did not finish: " + what;
}

std::string health_exit_status_text(const platform::ExitStatus& status) {
  if (!status.code) return "signal: " + std::to_string(status.signal);
  auto code = static_cast<std::uint32_t>(*status.code);
  if (code < 0x80000000u) return "exit code: " + std::to_string(code);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (int shift = 28; shift >= 0; shift -= 4) hex += kDigits[(code >> shift) & 0xF];
  return "exit code: 0x" + hex;
}

Result<void> health_result(const HealthStop& stop, const Result<void>& outcome, const DiagnosticTail& tail) {
  if (!stop.wait) return fail(stop.wait.error());
  if (!stop.job) return fail(stop.job.error());
  if (!stop.exited) return fail("Health did not exit normally");
  if (!outcome) return fail(append_backend_diagnostic(outcome.error(), tail));
  if (stop.wait->code && *stop.wait->code == 0) return ok();
  return fail(append_backend_diagnostic("Health exited with " + health_exit_status_text(*stop.wait), tail));
}

Result<void> run_complete_set_health(const fs::path& install_root, const fs::path& workspace,
                                     const JsonValue& expectation, std::chrono::milliseconds record_wait) {
  // Always the runtime and script of the root being checked: no override,
  // no search elsewhere.
  platform::SpawnRequest request{(install_root / fs::path(layout::kNodeRuntimePath)).string(),
                                 {(install_root / fs::path(layout::kHealthScriptPath)).string(),
                                  (workspace / layout::kHealthExpectationFile).string()},
                                 workspace.string(),
                                 health_environment(workspace)};
  auto spawned = spawn_handshake_child(request, "Cannot start complete-set health");
  if (!spawned) return fail(spawned.error());
  // Returning before the stop below closes the job, which ends the script.
  HandshakeChild& started = *spawned;
  VELMORA_HOOK(kHealthFaultPoints[0], workspace.filename().string());
  auto received = run_start_handshake(started, record_wait);
  Result<void> outcome = ok();
  if (received)
    outcome = judge_health_report(*received, expectation);
  else
    outcome = fail(received.error());
  VELMORA_HOOK(kHealthFaultPoints[1], workspace.filename().string());

  // Whatever the outcome: the script gets its stdin closed and 5 s to leave,
  // then its whole job is ended, also when it left, so that nothing it
  // started outlives the check and the diagnostic text holds what the script
  // wrote while it was being stopped.
  started.stdin_pipe.reset();
  bool exited = wait_child_exit(started.child);
  Result<void> job_ended = terminate_job_and_drain(started.job, started.tail);
  Result<platform::ExitStatus> waited = started.child.wait();
  return health_result(HealthStop{std::move(waited), std::move(job_ended), exited}, outcome, started.tail);
}

}  // namespace velmora::backend
