#pragma once
// The setup hook and the road from the splash to the backend's page: the
// launcher state is registered, then either the start-up error is shown or
// window "main" opens on the splash while a thread starts the backend and,
// once the splash has been up for at least 1.2 s, sends "main" to it.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/url/url.hpp"
#include "core/result.hpp"
#include "shell/launcher_state.hpp"
#include "webview/app.hpp"

namespace velmora::shell {

inline constexpr std::chrono::nanoseconds kMinimumSplashTime = std::chrono::milliseconds(1200);

// The splash instant, or the error with which window "main" failed.
using SplashResult = Result<std::chrono::steady_clock::time_point>;

// What "main" reports at its first paint: the splash's, or the backend's page
// on a start so slow that the splash had not loaded when the backend was
// ready. Counted from `launch_instant`.
std::function<void()> first_paint_line(std::chrono::steady_clock::time_point launch_instant);

// The setup hook (main thread). Reports no failure.
void setup_desktop_app(LaunchOutcome outcome, webview::App& app);

// Thread body: starts the backend, stores it, then opens it in "main".
void backend_start_thread(webview::App app, SplashResult splash, std::shared_ptr<LauncherState> state);

// Remembers the URL as the backend's base in `base_url` (unless one is
// remembered already), waits out the rest of the minimum splash time, then
// navigates "main". Errors: "invalid backend URL: {}", "the desktop window was closed during
// startup", "Cannot open the backend in the desktop window: {}".
Result<void> open_backend_in_main_window(const webview::App& app, const std::string& url,
                                         std::chrono::steady_clock::time_point splash_instant,
                                         BackendBaseUrl& base_url);

// Shows the text in the start-up error window and asks "main" to close;
// nothing while the application shuts down. Any thread.
void show_startup_error(const webview::App& app, std::string text);

}  // namespace velmora::shell
