#pragma once
// Runs a test body on a worker thread while the main thread turns the
// application's event loop; the loop is asked to exit when the body ends.

#include <functional>

#include "webview/app.hpp"

namespace velmora::webview::gui {

AppSettings test_settings();

// Creates the application, runs `body` on a worker thread, and returns the
// exit code of the loop. `on_event` (optional) sees every run event.
int run_with_body(App& app, std::function<void(App&)> body,
                  std::function<void(App&, RunEvent&)> on_event = nullptr);

}  // namespace velmora::webview::gui
