#include "shell/installer_handoff.hpp"

#include "backend/backend_process.hpp"
#include "platform/processes/process.hpp"
#include "shell/windows.hpp"

namespace velmora::shell {

void hand_off_to_installer(const webview::App& app, LauncherState& state, const std::string& program) {
  // Set first: the exit asked for below then goes through without a
  // shutdown of its own, and nothing shows or starts anything any more.
  state.shuttingDown = true;
  backend::take_and_stop_backend(state.backend);
  auto started = platform::spawn_detached(program, kSetupProgramArguments);
  if (started) {
    app.exit(0);
    return;
  }
  // Not through show_startup_error, which is silent once shutting down; and
  // "main" stays open.
  (void)create_startup_error_window(app, std::string(kSetupNotStarted) + started.error());
}

}  // namespace velmora::shell
