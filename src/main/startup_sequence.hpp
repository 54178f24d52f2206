#pragma once
// The desktop start-up sequence before the application is built: the trust
// record, the data directory and the legacy-profile refusal, the running
// executable and its hash, the updater context, the single-instance guard
// and the reconciliation of the update state. No failure ends the process:
// the first one becomes the start-up error that the setup hook shows.

#include <chrono>
#include <filesystem>
#include <optional>

#include "core/result.hpp"
#include "shell/launcher_state.hpp"
#include "webview/window_state.hpp"

namespace velmora::main {

struct StartupSequence {
  shell::LaunchOutcome outcome;
  // Only after a successful start: the window-state persistence to install.
  std::optional<webview::WindowStateSettings> window_state;
};

// `executable` is the running executable's path as the system reports it
// (or the error of asking for it); its folder is the installation folder.
StartupSequence run_startup_sequence(std::chrono::steady_clock::time_point launch_instant,
                                     const Result<std::filesystem::path>& executable);

}  // namespace velmora::main
