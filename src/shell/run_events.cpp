/*
 * Reacts to the application's run events. The first exit request is held back while a detached
 * thread stops the backend and then calls exit. The final Exit event also stops the backend.
 * Destroying window "main" destroys every pop-out window with it.
 */
#include "shell/run_events.hpp"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "shell/windows.hpp"

namespace velmora::shell {

using webview::RunEvent;

void handle_run_event(webview::App& app, RunEvent& event) {
  switch (event.kind()) {
    case RunEvent::Kind::ExitRequested: {
      auto state = app.state<LauncherState>();
      // Without launcher state the request is not prevented and the application exits directly.
      if (!state) return;
      // exchange makes only the first request start the shutdown; later ones fall through
      // unprevented.
      if (state->shuttingDown.exchange(true)) return;
      event.prevent();
      try {
        // The stop runs off the main thread so the event loop keeps running while the backend
        // shuts down; app.exit(0) in that thread ends the run.
        std::thread(stop_backend_and_exit, app, std::move(state)).detach();
      } catch (const std::exception&) {
        std::fprintf(stderr, "failed to spawn thread\n");
        // Without the thread the prevented exit would never finish, so the process aborts instead.
        std::abort();
      }
      return;
    }
    case RunEvent::Kind::Exit:
      if (auto state = app.state<LauncherState>()) backend::take_and_stop_backend(state->backend);
      return;
    case RunEvent::Kind::WindowDestroyed:
      if (event.label() != kMainWindowLabel) return;
      // Destroy requests, not close requests: a pop-out cannot keep the
      // application alive once "main" is gone.
      for (auto& [label, window] : app.windows())
        if (label.starts_with(kPopoutLabelPrefix)) (void)window.destroy();
      return;
    case RunEvent::Kind::WindowCloseRequested: return;
  }
}

void stop_backend_and_exit(webview::App app, std::shared_ptr<LauncherState> state) {
  backend::take_and_stop_backend(state->backend);
  app.exit(0);
}

}  // namespace velmora::shell
