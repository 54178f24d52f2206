#pragma once
// The shell's shared state and what the start-up sequence hands to the setup
// hook.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "backend/backend_process.hpp"
#include "backend/data_dir.hpp"
#include "base/concurrency/guarded.hpp"
#include "shell/backend_base_url.hpp"
#include "shell/windows.hpp"
#include "update/context/updater_context.hpp"
#include "webview/app.hpp"

namespace velmora::shell {

using SharedUpdaterContext = std::shared_ptr<const update::UpdaterContext>;

// Brings the installation's update state back to one committed state after
// an update attempt. The program's entry supplies it, as only the entry
// links everything the reconciliation hands work to.
using ReconcileUpdateState = std::function<Result<void>(const update::UpdaterContext&)>;

// What the start-up sequence leaves for the setup hook. Either
// `startupError` is set and `guard` and `updater` are empty, or the other
// way round.
struct LaunchOutcome {
  std::optional<backend::DataDirGuard> guard;
  std::optional<std::string> startupError;
  std::chrono::steady_clock::time_point launchInstant;
  SharedUpdaterContext updater;
  ReconcileUpdateState reconcile;
  // Window "main", when the entry made it before the sequence ended.
  std::optional<PreparedMainWindow> mainWindow;
};

// One per process, registered with the application as managed state. The
// two locks are never held together, nor while a backend starts or stops,
// the updater works or a window is touched.
struct LauncherState {
  LauncherState(SharedUpdaterContext context, std::optional<backend::DataDirGuard> data_guard,
                ReconcileUpdateState reconcile_update = {},
                SharedBackendBaseUrl base_url = std::make_shared<BackendBaseUrl>())
      : updater(std::move(context)),
        baseUrl(std::move(base_url)),
        guard(std::move(data_guard)),
        reconcile(std::move(reconcile_update)) {}

  // Never replaced once created.
  base::Guarded<SharedUpdaterContext> updater;
  backend::BackendSlot backend;
  // The first backend's URL, for the handlers of "main" and its pop-outs.
  const SharedBackendBaseUrl baseUrl;
  // Held only to keep the data directory claimed.
  std::optional<backend::DataDirGuard> guard;
  // One-way: set by the first exit request or the installer hand-off.
  std::atomic<bool> shuttingDown{false};
  // Set while a backend-requested update runs; cleared only once the
  // restarted backend is stored.
  std::atomic<bool> updating{false};
  // Set whenever an updater context is: reconciles after each update attempt.
  const ReconcileUpdateState reconcile;
};

// What a backend start needs, taken from the application (resource folder)
// and the state (the updater context, read under its lock).
backend::BackendHost backend_host(const webview::App& app, const std::shared_ptr<LauncherState>& state);

}  // namespace velmora::shell
