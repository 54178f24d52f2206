#pragma once
// Helpers of the GUI tests: the test body runs on a worker thread while the
// main thread turns the application's event loop.

#include <chrono>
#include <functional>
#include <map>
#include <string>

#include "fixtures/wait.hpp"
#include "webview/app.hpp"

namespace velmora::webview::gui {

// Settings of a test application that serves `pages` (key -> bytes) as its
// local pages and keeps nothing on disk.
AppSettings test_settings(std::map<std::string, std::string> pages = {});

// Runs `body` on a worker thread while `app` runs; asks the loop to exit
// with 0 when the body returns; returns the loop's exit code. Exit requests
// without a code (the last window went away) are held back so the body
// decides when the loop ends. `on_event` (optional) sees every run event
// first.
int run_with_body(App& app, std::function<void(App&)> body, std::function<void(App&, RunEvent&)> on_event = nullptr);

using velmora::testing::kPatience;
using velmora::testing::wait_until;

// Waits until the window's page (not the first empty document) has finished
// loading and `script` yields
// `expected` (JSON text).
bool wait_for_script(const Window& window, const std::string& script, const std::string& expected,
                     std::chrono::milliseconds timeout = kPatience);

}  // namespace velmora::webview::gui
