#pragma once
// The complete-set health check of a release: the release's own health
// script run by the release's own Node runtime, in an environment of its own
// and a job of its own, fed the start token, judged by the first record it
// prints, and gone with everything it started before the check returns.

#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "backend/startup_pipe.hpp"
#include "base/json/value.hpp"
#include "core/result.hpp"
#include "platform/processes/process.hpp"

namespace velmora::backend {

// How long the script may take to print its report, counted from the moment
// the start token was written.
inline constexpr std::chrono::seconds kHealthRecordWait{120};
inline constexpr std::size_t kHealthReportLimit = 65536;

// Points inside a health check where the crash tests stop the process: the
// script started, and its report judged while the script still runs. Each
// reports to the platform layer's hooks with the workspace's name as its
// detail; a release build has none.
inline constexpr std::array<std::string_view, 2> kHealthFaultPoints = {
    "health.script-started",
    "health.report-judged",
};

// Runs `<root>/resources/node/node <root>/resources/app/backend/update-health.js
// <workspace>/expected.json` in `workspace` and judges its first stdout line
// against `expectation` (the value the caller wrote to expected.json). Ok only
// when the script confirmed exactly the expected release and skill set and
// then ended by itself with code 0. Blocks for the whole run: at most
// `record_wait` for the report, then 5 s for the script to leave after its
// stdin closes, 5 s for its job to empty and the wait for the end of its
// stderr (terminate_job_and_drain).
Result<void> run_complete_set_health(const std::filesystem::path& install_root, const std::filesystem::path& workspace,
                                     const base::JsonValue& expectation,
                                     std::chrono::milliseconds record_wait = kHealthRecordWait);

// The report against the expectation: passing, of type "health", and naming
// the expected `appReleaseId` and `skillSetId`.
Result<void> check_health_verdict(const base::JsonValue& report, const base::JsonValue& expectation);

// Everything the script gets as its environment ("NAME=value"): nothing of
// ours but a few system variables, the workspace as its home and temporary
// folders, and the flags that tell it where it runs.
std::vector<std::string> health_environment(const std::filesystem::path& workspace);

// Why no report came: "Complete-set health did not finish: " and what the
// wait for the first line gave (a failure item of the reader, the time-out
// or the disconnection).
std::string unfinished_health_text(const StartupReceiver::Received& received);

// "exit code: 2"; codes with the top bit set in hexadecimal ("exit code:
// 0xc0000005"); "signal: 9" for a process that a signal ended.
std::string health_exit_status_text(const platform::ExitStatus& status);

// What stopping the script gave: the final wait for it, the termination of
// its job, and whether it had left by itself within the exit wait.
struct HealthStop {
  Result<platform::ExitStatus> wait;
  Result<void> job;
  bool exited = false;
};

// The run's result from the stop and the report's outcome. A failed stop
// hides the outcome; otherwise a refusal or a non-zero end carries the
// script's recent stderr.
Result<void> health_result(const HealthStop& stop, const Result<void>& outcome, const DiagnosticTail& tail);

}  // namespace velmora::backend
