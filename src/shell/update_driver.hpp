#pragma once
// The in-place update a backend asks for: window "main" shows the installing
// page, the backend stops, the updater applies the staged transaction (or the
// refusal of the request is recorded), the update state is reconciled, and
// the backend restarts on its remembered port and is shown again. Runs
// wholly on the calling thread (a control watcher's) and takes long.

#include <string_view>

#include "core/result.hpp"
#include "shell/control_records.hpp"
#include "shell/launcher_state.hpp"
#include "update/transaction/commit.hpp"
#include "webview/app.hpp"

namespace velmora::shell {

inline constexpr std::string_view kBackendNotRunning = "Backend is not running";
// Put before a failed restart's error in the last attempt's record.
inline constexpr std::string_view kRestartRefusalPrefix = "Запуск после обновления: ";

// Every outcome is an effect: windows, "#3054" lines, the last-attempt
// record, the backend in `state`, and the `updating` flag, which is cleared
// only once the restarted backend is stored. A request that arrives while
// another update runs is dropped without a trace.
void apply_backend_update(const webview::App& app, const std::shared_ptr<LauncherState>& state,
                          const SharedUpdaterContext& context, const Result<UpdateControlRecord>& request);

// Takes the running backend out of `slot` and stops it outside the lock:
// kPoisonedLock (the backend stays), kBackendNotRunning, or the error of
// emptying its job.
Result<void> take_and_stop_for_update(backend::BackendSlot& slot);

// The release's health check as the updater runs it: the release's own
// script through run_complete_set_health.
update::HealthRunner shell_health_runner();

}  // namespace velmora::shell
