#pragma once
// Creation and destruction of windows on the main thread.

#include <memory>
#include <string>

#include "core/result.hpp"
#include "webview/window.hpp"

namespace velmora::webview {

struct AppCore;
struct WindowCore;

Result<Window> create_window_on_main(const std::shared_ptr<AppCore>& app, WindowSettings settings);
// Takes the window into the window-state persistence when that persists its
// label, restoring its saved state unless the label is restored by its
// owner (main thread).
void restore_if_persisted(AppCore& app, WindowCore& window);
// Destroys the toolkit window at once (main thread).
void destroy_window_now(WindowCore& window);

}  // namespace velmora::webview
