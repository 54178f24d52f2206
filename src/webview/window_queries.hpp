#pragma once
// What a page may ask about its window and the screens: geometry in physical
// pixels (the toolkit's logical units times the scale factor), the monitors,
// the pointer, the colour theme and the window's state; and the two toggles a
// page may use (maximize, the developer tools). Every call runs on the main
// thread and fails once the window is gone.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "webview/app.hpp"
#include "webview/window.hpp"

namespace velmora::webview {

// Physical pixels.
struct ScreenRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

struct MonitorInfo {
  std::optional<std::string> name;  // the model the display reports, if any
  ScreenRect bounds;
  ScreenRect work_area;  // without panels and docks
  double scale_factor = 1;
};

enum class Theme { Light, Dark };

struct WindowStates {
  bool always_on_top = false;
  bool closable = false;
  bool decorated = false;
  bool enabled = false;
  bool focused = false;
  bool fullscreen = false;
  bool maximizable = false;
  bool maximized = false;
  bool minimizable = false;
  bool minimized = false;
  bool resizable = false;
  bool visible = false;
};

struct PointerPosition {
  double x = 0;
  double y = 0;
};

Result<double> scale_factor(const Window& window);
// The client area: its place on the screen and its size.
Result<ScreenRect> inner_rect(const Window& window);
// The whole window with the frame the window manager draws around it.
Result<ScreenRect> outer_rect(const Window& window);
// Dark when the desktop prefers a dark theme or its theme's name ends in
// "-dark"; light otherwise.
Result<Theme> theme(const Window& window);
Result<WindowStates> window_states(const Window& window);
// Maximizes a window that is not maximized and restores one that is; a
// window that cannot be resized stays as it is.
Result<void> toggle_maximize(const Window& window);

// The monitor that shows the largest part of the window; none before the
// window has been shown once.
Result<std::optional<MonitorInfo>> current_monitor(const Window& window);
// The monitor the desktop marks as primary, else the first one.
Result<std::optional<MonitorInfo>> primary_monitor(const App& app);
Result<std::vector<MonitorInfo>> available_monitors(const App& app);
// The monitor whose bounds hold the physical point, if any.
Result<std::optional<MonitorInfo>> monitor_from_point(const App& app, double x, double y);
Result<PointerPosition> cursor_position(const App& app);

// The web view inside its window: its place relative to the window's client
// area, and its size.
Result<ScreenRect> webview_rect(const Window& window);
// Opens the engine's developer tools for the window's page, or closes them
// when open. Gives whether they are open afterwards.
Result<bool> toggle_devtools(const Window& window);
Result<bool> devtools_open(const Window& window);

// The version of the web engine below this layer ("2.48.3").
std::string engine_version();

}  // namespace velmora::webview
