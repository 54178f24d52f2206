#include "main/launcher_main.hpp"

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "context/app_settings.hpp"
#include "context/context.hpp"
#include "installer_host/process_mode.hpp"
#include "main/installer_work.hpp"
#include "main/real_transactions.hpp"
#include "main/startup_sequence.hpp"
#include "platform/basics/environment.hpp"
#include "platform/processes/process.hpp"
#include "platform/processes/resource_limits.hpp"
#include "shell/builtin_commands.hpp"
#include "shell/command_bridge.hpp"
#include "shell/launcher.hpp"
#include "shell/run_events.hpp"
#include "shell/windows.hpp"
#include "update/reconcile/reconcile.hpp"

namespace velmora::main {

namespace {

constexpr int kFatalExitCode = 101;

int fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  return kFatalExitCode;
}

}  // namespace

int launcher_main(int argc, char** argv) {
  // Both modes may hold many files at once (a backup is sealed by the
  // helper, verified by the shell). A limit that cannot be raised stays as
  // it was; nothing else depends on it.
  (void)platform::raise_open_file_limit();
  // Held before anything could replace the installation under us; a job
  // that cannot start says why itself.
  (void)platform::hold_job_keeper();
  installer_host::dispatch_process_mode(argc, argv, real_installer_transactions());
  const auto launch_instant = std::chrono::steady_clock::now();
  const auto executable = platform::current_executable_path();
  // The executable is hashed while the toolkit starts below, which reads
  // nothing of the installation; the start-up sequence waits for the hash
  // at its own place, and no window is shown before the sequence has ended.
  BootstrapHash hash(executable);

  // The application context is built on a thread with a large stack, as the
  // generated context's construction is deep; a failure there is fatal.
  auto context = context::create_context_on_thread(context::frontend_assets());
  if (!context) return fatal(context.error());

  auto compiled = std::make_shared<const context::ApplicationContext>(std::move(*context));
  auto settings = context::app_settings(compiled);
  auto app = webview::App::create(std::move(settings));
  if (!app) return fatal("failed to build Pellomar desktop shell: " + app.error());

  // Pages reach the shell only through the command bridge, which checks
  // every call against the compiled grants.
  if (auto bridge = shell::install_command_bridge(
          *app, compiled->authority,
          shell::desktop_command_handlers({compiled->package.name, context::to_string(compiled->package.version),
                                           compiled->configuration.identifier}));
      !bridge)
    return fatal("failed to build Pellomar desktop shell: " + bridge.error());

  // Window "main" is made hidden before the start-up sequence, so that the
  // engine starts its processes and paints the splash off screen while the
  // sequence waits for the executable's hash. Only the setup hook shows it,
  // after a successful start; after a failed one it is closed unseen.
  auto main_window = shell::prepare_main_window(*app, std::make_shared<shell::BackendBaseUrl>(),
                                                shell::first_paint_line(launch_instant));
  StartupSequence sequence = run_startup_sequence(launch_instant, executable, hash);
  sequence.outcome.mainWindow = std::move(main_window);
  // Every update the backend asks for ends with the reconciliation the
  // start-up ran.
  sequence.outcome.reconcile = [](const update::UpdaterContext& updater) {
    return update::reconcile_update_state(updater, installer_work());
  };
  if (sequence.window_state) {
    if (auto used = app->use_window_state(std::move(*sequence.window_state)); !used)
      return fatal("failed to build Pellomar desktop shell: " + used.error());
  }

  auto outcome = std::make_shared<shell::LaunchOutcome>(std::move(sequence.outcome));
  return app->run([outcome](webview::App& running) { shell::setup_desktop_app(std::move(*outcome), running); },
                  shell::handle_run_event);
}

}  // namespace velmora::main
