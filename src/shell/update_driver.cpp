#include "shell/update_driver.hpp"

#include <chrono>
#include <string>
#include <utility>

#include "backend/data_dir.hpp"
#include "backend/diagnostic_line.hpp"
#include "backend/health_runner.hpp"
#include "shell/backend_port.hpp"
#include "shell/control_watcher.hpp"
#include "shell/installing_page.hpp"
#include "shell/launcher.hpp"
#include "update/transaction/apply.hpp"
#include "update/transaction/last_attempt.hpp"
#include "update_state/files/layout.hpp"

namespace velmora::shell {

namespace {

// The update error of the attempt, if any. A request the reader refused is
// itself the update error: the updater is not asked to apply anything.
Result<void> attempt_update(const LauncherState& state, const update::UpdaterContext& context,
                            const Result<UpdateControlRecord>& request) {
  if (!request) return fail(request.error());
  return update::apply_update(context, request->txId, request->digest, state.shuttingDown, shell_health_runner());
}

void record_refusal(const update::UpdaterContext& context, const std::string& error) {
  backend::print_diagnostic_line("#3054 update: " + error);
  if (auto recorded = update::record_update_refusal(context, error); !recorded)
    backend::print_diagnostic_line("#3054 cannot record update refusal: " + recorded.error());
}

// Stores the restarted backend unless a shutdown began (read under the
// backend lock, which the shutdown takes after setting its flag) or the lock
// is broken; then the restarted backend is stopped again here.
bool store_restarted_backend(LauncherState& state, backend::BackendHandle& backend) {
  {
    auto slot = state.backend.lock();
    if (slot && !state.shuttingDown) {
      **slot = std::move(backend);
      return true;
    }
  }
  backend::stop_backend(backend);
  return false;
}

}  // namespace

update::HealthRunner shell_health_runner() {
  return [](const update::UpdaterContext& context, const std::filesystem::path& workspace,
            const base::JsonValue& expectation) {
    return backend::run_complete_set_health(context.installRoot, workspace, expectation);
  };
}

Result<void> take_and_stop_for_update(backend::BackendSlot& slot) {
  std::optional<backend::BackendHandle> backend;
  {
    auto held = TRY(slot.lock());
    if (!held->has_value()) return fail(std::string(kBackendNotRunning));
    backend = std::exchange(*held, std::nullopt);
  }
  backend::stop_child(backend->child, std::exchange(backend->stdin_pipe, std::nullopt));
  return backend::terminate_backend_job(backend->job);
}

void apply_backend_update(const webview::App& app, const std::shared_ptr<LauncherState>& state,
                          const SharedUpdaterContext& context, const Result<UpdateControlRecord>& request) {
  if (state->updating.exchange(true)) return;
  show_installing_page(app);

  if (auto stopped = take_and_stop_for_update(state->backend); !stopped) {
    show_startup_error(app, stopped.error());
    return;
  }

  if (auto applied = attempt_update(*state, *context, request); !applied) record_refusal(*context, applied.error());

  if (state->reconcile) {
    if (auto reconciled = state->reconcile(*context); !reconciled) {
      show_startup_error(app, reconciled.error());
      return;
    }
  }
  if (state->shuttingDown) return;

  auto data_dir = backend::resolve_private_data_dir();
  if (!data_dir) {
    show_startup_error(app, data_dir.error());
    return;
  }
  auto restarted = restart_backend_after_update(*data_dir / update_state::layout::kBackendPortFile,
                                                backend_host(app, state), *data_dir);
  if (!restarted) {
    (void)update::record_update_refusal(*context, std::string(kRestartRefusalPrefix) + restarted.error());
    if (!state->shuttingDown) show_startup_error(app, restarted.error());
    return;
  }

  const std::string url = restarted->url;
  // The restarted backend's later records reach its own watcher only once
  // it is stored and `updating` is clear, so that none of them finds the
  // update still running or no backend.
  std::optional<backend::StartupReceiver> control = std::exchange(restarted->control, std::nullopt);
  if (!store_restarted_backend(*state, *restarted)) return;
  remember_backend_port(*data_dir, url);
  state->updating.exchange(false);
  if (control) start_control_watcher(app, std::move(*control));

  if (state->shuttingDown) return;
  // The splash instant lies the whole minimum splash time back: the
  // installing page has been up long enough, "main" goes to the backend now.
  const auto splash_instant = std::chrono::steady_clock::now() - kMinimumSplashTime;
  if (auto opened = open_backend_in_main_window(app, url, splash_instant, *state->baseUrl); !opened)
    show_startup_error(app, opened.error());
}

}  // namespace velmora::shell
