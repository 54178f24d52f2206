#pragma once
// The application's run events: an orderly end that stops the backend
// first, and the pop-outs going with window "main".

#include <memory>

#include "shell/launcher_state.hpp"
#include "webview/app.hpp"

namespace velmora::shell {

// Main thread, once per run event. The first exit request is prevented and
// hands the stop to a shutdown thread; later requests pass.
void handle_run_event(webview::App& app, webview::RunEvent& event);

// The shutdown thread's body: stops the stored backend, then exits with 0.
void stop_backend_and_exit(webview::App app, std::shared_ptr<LauncherState> state);

}  // namespace velmora::shell
