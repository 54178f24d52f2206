#pragma once
// The desktop start-up sequence before any window is shown: the trust
// record, the data directory and the legacy-profile refusal, the running
// executable and its hash, the updater context, the single-instance guard
// and the reconciliation of the update state. No failure ends the process:
// the first one becomes the start-up error that the setup hook shows.

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "shell/launcher_state.hpp"
#include "webview/window_state.hpp"

namespace velmora::main {

struct StartupSequence {
  shell::LaunchOutcome outcome;
  // Only after a successful start: the window-state persistence to install.
  std::optional<webview::WindowStateSettings> window_state;
};

// The hash of the running executable, the longest step of the sequence. It
// needs nothing the sequence checks before it, so it is taken on a thread of
// its own from construction on, while the toolkit starts; the sequence still
// waits for it at its own place, so no check moves. Without a path there is
// nothing to hash (the sequence fails on the path first). Destruction waits
// for the thread.
class BootstrapHash {
 public:
  explicit BootstrapHash(const Result<std::filesystem::path>& executable);
  // Waits for the hash; once only.
  Result<std::string> take();

 private:
  std::future<Result<std::string>> hash_;
};

// `executable` is the running executable's path as the system reports it
// (or the error of asking for it); its folder is the installation folder.
// `hash` was started on the same path.
StartupSequence run_startup_sequence(std::chrono::steady_clock::time_point launch_instant,
                                     const Result<std::filesystem::path>& executable, BootstrapHash& hash);
// The same, hashing the executable on the spot.
StartupSequence run_startup_sequence(std::chrono::steady_clock::time_point launch_instant,
                                     const Result<std::filesystem::path>& executable);

}  // namespace velmora::main
