/*
 * Answers a page's questions about its window, the monitors, the pointer and the colour theme by
 * running toolkit calls on the main thread. Per-window queries hand a lambda to with_window with
 * the window's core, while display-wide ones go through with_display, which posts the work with
 * the App's post_and_wait and fails when no default display is open. Toolkit rectangles come in
 * logical units and pass through scaled, which multiplies them by an integer scale factor, so each
 * ScreenRect returned is in physical pixels. monitor_from_point works from the list
 * available_monitors returns rather than asking the display itself.
 */
#include "webview/window_queries.hpp"

#include <cctype>

#include "webview/toolkit_objects.hpp"

namespace velmora::webview {

namespace {

// Each field is multiplied by the scale, and a negative size is clamped to zero before the
// unsigned cast; the origin keeps its sign. Example: {10, 20, 800, 600} at scale 2 gives {20, 40,
// 1600, 1200}.
ScreenRect scaled(const GdkRectangle& r, int scale) {
  return {r.x * scale, r.y * scale, std::uint32_t(std::max(0, r.width * scale)),
          std::uint32_t(std::max(0, r.height * scale))};
}

// Both rectangles are scaled by the monitor's own factor, not a window's. The one GdkRectangle is
// reused because each query fills all four of its fields; name stays empty when the display
// reports no model.
MonitorInfo monitor_info(GdkMonitor* monitor) {
  MonitorInfo info;
  const char* model = gdk_monitor_get_model(monitor);
  if (model) info.name = model;
  const int scale = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle r{};
  gdk_monitor_get_geometry(monitor, &r);
  info.bounds = scaled(r, scale);
  gdk_monitor_get_workarea(monitor, &r);
  info.work_area = scaled(r, scale);
  info.scale_factor = double(scale);
  return info;
}

// Half-open on the right and bottom, so a point on the edge shared by two side-by-side monitors
// falls in the one to the right, not both. The sums are taken in double so x + width cannot
// overflow int32.
bool holds(const ScreenRect& r, double x, double y) {
  return x >= double(r.x) && y >= double(r.y) && x < double(r.x) + double(r.width) &&
         y < double(r.y) + double(r.height);
}

// The lambda's Result<T> comes back wrapped in done: a failed post is forwarded as its error,
// otherwise the inner Result, carrying fn's own failure or the missing display, is moved out as
// the answer.
template <typename T, typename F>
Result<T> with_display(const App& app, F&& fn) {
  auto done = app.post_and_wait([&]() -> Result<T> {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return fail("no display is open");
    return fn(display);
  });
  if (!done) return fail(done.error());
  return std::move(*done);
}

// Case-insensitive suffix test: "Adwaita-Dark" and "Adwaita-dark" both match. A name shorter than
// the suffix returns before substr; the cast to unsigned char keeps tolower defined for bytes
// above 127.
bool ends_with_dark(std::string_view name) {
  constexpr std::string_view suffix = "-dark";
  if (name.size() < suffix.size()) return false;
  name = name.substr(name.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(name[i])) != suffix[i]) return false;
  return true;
}

// Only the normal and dialog hints count; utility, splash, dock and the other hints make both
// maximizable and minimizable false in window_states.
bool is_normal_window(GtkWindow* window) {
  GdkWindowTypeHint hint = gtk_window_get_type_hint(window);
  return hint == GDK_WINDOW_TYPE_HINT_NORMAL || hint == GDK_WINDOW_TYPE_HINT_DIALOG;
}

}  // namespace

// GTK 3 gives an integer factor, so the result is a whole number such as 1.0 or 2.0.
Result<double> scale_factor(const Window& window) {
  return with_window(window.core(),
                     [](WindowCore& c) -> Result<double> { return double(gtk_widget_get_scale_factor(c.window)); });
}

// The size is the client area's. Once the window is realized its GdkWindow origin gives the client
// area's place on screen; before that the toolkit's own stored position stands in.
Result<ScreenRect> inner_rect(const Window& window) {
  return with_window(window.core(), [](WindowCore& c) -> Result<ScreenRect> {
    const int scale = gtk_widget_get_scale_factor(c.window);
    GdkRectangle r{};
    gtk_window_get_size(GTK_WINDOW(c.window), &r.width, &r.height);
    if (GdkWindow* gdk = gtk_widget_get_window(c.window))
      gdk_window_get_origin(gdk, &r.x, &r.y);
    else
      gtk_window_get_position(GTK_WINDOW(c.window), &r.x, &r.y);
    return scaled(r, scale);
  });
}

// Frame extents include the decorations the window manager adds. Before realization there is no
// frame to ask about, so the position and client size are used and the frame is not counted.
Result<ScreenRect> outer_rect(const Window& window) {
  return with_window(window.core(), [](WindowCore& c) -> Result<ScreenRect> {
    const int scale = gtk_widget_get_scale_factor(c.window);
    GdkRectangle r{};
    if (GdkWindow* gdk = gtk_widget_get_window(c.window)) {
      gdk_window_get_frame_extents(gdk, &r);
    } else {
      gtk_window_get_position(GTK_WINDOW(c.window), &r.x, &r.y);
      gtk_window_get_size(GTK_WINDOW(c.window), &r.width, &r.height);
    }
    return scaled(r, scale);
  });
}

Result<Theme> theme(const Window& window) {
  return with_window(window.core(), [](WindowCore& c) -> Result<Theme> {
    GtkSettings* settings = gtk_widget_get_settings(c.window);
    gboolean prefer_dark = FALSE;
    gchar* name = nullptr;
    // g_object_get hands back its own copy of the theme name (or null), which is why it is freed
    // below.
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
    const bool dark = prefer_dark || (name && ends_with_dark(name));
    g_free(name);
    return dark ? Theme::Dark : Theme::Light;
  });
}

// The GdkWindowState flags exist only once the window is realized; before that state is zero, so
// always_on_top, fullscreen and minimized read false while the rest come from GtkWindow
// properties.
Result<WindowStates> window_states(const Window& window) {
  return with_window(window.core(), [](WindowCore& c) -> Result<WindowStates> {
    GtkWindow* w = GTK_WINDOW(c.window);
    GdkWindow* gdk = gtk_widget_get_window(c.window);
    const GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
    WindowStates s;
    s.always_on_top = (state & GDK_WINDOW_STATE_ABOVE) != 0;
    s.closable = gtk_window_get_deletable(w);
    s.decorated = gtk_window_get_decorated(w);
    s.enabled = gtk_widget_get_sensitive(c.window);
    s.focused = gtk_window_is_active(w);
    s.fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    s.resizable = gtk_window_get_resizable(w);
    // The window manager offers maximizing for resizable normal windows and
    // minimizing for every normal window.
    s.maximizable = s.resizable && is_normal_window(w);
    s.minimizable = is_normal_window(w);
    s.maximized = gtk_window_is_maximized(w);
    s.minimized = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    s.visible = gtk_widget_get_visible(c.window);
    return s;
  });
}

Result<void> toggle_maximize(const Window& window) {
  return with_window(window.core(), [](WindowCore& c) -> Result<void> {
    GtkWindow* w = GTK_WINDOW(c.window);
    // A window that cannot be resized is success, not failure. Maximize and unmaximize are
    // requests to the window manager; the new state arrives later through window-state-event.
    if (!gtk_window_get_resizable(w)) return ok();
    if (gtk_window_is_maximized(w))
      gtk_window_unmaximize(w);
    else
      gtk_window_maximize(w);
    return ok();
  });
}

Result<std::optional<MonitorInfo>> current_monitor(const Window& window) {
  return with_window(window.core(), [](WindowCore& c) -> Result<std::optional<MonitorInfo>> {
    GdkWindow* gdk = gtk_widget_get_window(c.window);
    // No GdkWindow before realization: an empty optional is success, not an error.
    if (!gdk) return std::optional<MonitorInfo>();
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(gtk_widget_get_display(c.window), gdk);
    if (!monitor) return std::optional<MonitorInfo>();
    return std::optional<MonitorInfo>(monitor_info(monitor));
  });
}

Result<std::optional<MonitorInfo>> primary_monitor(const App& app) {
  return with_display<std::optional<MonitorInfo>>(app, [](GdkDisplay* display) -> Result<std::optional<MonitorInfo>> {
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    // Falls back to monitor 0 when the desktop marks none primary; with zero monitors the answer
    // is empty.
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return std::optional<MonitorInfo>();
    return std::optional<MonitorInfo>(monitor_info(monitor));
  });
}

Result<std::vector<MonitorInfo>> available_monitors(const App& app) {
  return with_display<std::vector<MonitorInfo>>(app, [](GdkDisplay* display) -> Result<std::vector<MonitorInfo>> {
    std::vector<MonitorInfo> out;
    // In the display's own order; an empty vector when it lists no monitors.
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i)
      out.push_back(monitor_info(gdk_display_get_monitor(display, i)));
    return out;
  });
}

// One main-thread round trip through available_monitors. The point must be in physical pixels,
// since the bounds are scaled; the first monitor in display order that holds it wins, and a point
// outside every monitor gives an empty optional.
Result<std::optional<MonitorInfo>> monitor_from_point(const App& app, double x, double y) {
  auto all = TRY(available_monitors(app));
  for (auto& monitor : all)
    if (holds(monitor.bounds, x, y)) return std::optional<MonitorInfo>(std::move(monitor));
  return std::optional<MonitorInfo>();
}

Result<PointerPosition> cursor_position(const App& app) {
  return with_display<PointerPosition>(app, [](GdkDisplay* display) -> Result<PointerPosition> {
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return fail("this display has no pointer");
    double x = 0, y = 0;
    // The position comes in logical units and is scaled by the monitor under it, or by 1 when none
    // is found: a pointer at (300, 200) on a scale-2 monitor gives (600, 400). The monitor lookup
    // truncates to int.
    gdk_device_get_position_double(pointer, nullptr, &x, &y);
    GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, int(x), int(y));
    const double scale = monitor ? double(gdk_monitor_get_scale_factor(monitor)) : 1.0;
    return PointerPosition{x * scale, y * scale};
  });
}

// The allocation is taken relative to the view's parent, and is scaled by the window's factor like
// the other rects.
Result<ScreenRect> webview_rect(const Window& window) {
  return with_window(window.core(), [](WindowCore& c) -> Result<ScreenRect> {
    const int scale = gtk_widget_get_scale_factor(c.window);
    GtkAllocation a{};
    gtk_widget_get_allocation(GTK_WIDGET(c.view), &a);
    if (!gtk_widget_get_realized(GTK_WIDGET(c.view))) {
      // Not laid out yet: the view will fill the client area.
      a.x = 0;
      a.y = 0;
      gtk_window_get_size(GTK_WINDOW(c.window), &a.width, &a.height);
    }
    return scaled(a, scale);
  });
}

// An inspector with a web view of its own is open, so it is closed. Developer extras are switched
// on before showing, since the inspector depends on that setting; closing never switches them off
// again.
Result<bool> toggle_devtools(const Window& window) {
  return with_window(window.core(), [](WindowCore& c) -> Result<bool> {
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(c.view);
    if (webkit_web_inspector_get_web_view(inspector)) {
      webkit_web_inspector_close(inspector);
      return false;
    }
    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(c.view), TRUE);
    webkit_web_inspector_show(inspector);
    return true;
  });
}

Result<bool> devtools_open(const Window& window) {
  return with_window(window.core(), [](WindowCore& c) -> Result<bool> {
    // The same test toggle_devtools uses to decide which way to go.
    return webkit_web_inspector_get_web_view(webkit_web_view_get_inspector(c.view)) != nullptr;
  });
}

// Unlike the rest this runs on the calling thread, and it reports the WebKitGTK library loaded at
// run time, not the headers built against.
std::string engine_version() {
  return std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "." +
         std::to_string(webkit_get_micro_version());
}

}  // namespace velmora::webview
