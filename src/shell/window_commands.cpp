// The window module: queries of the calling window (or of the window that
// argument "label" names) and of the screens, and the maximize toggle.

#include "shell/command_args.hpp"
#include "shell/geometry_json.hpp"
#include "shell/module_commands.hpp"

namespace velmora::shell {

namespace {

using base::JsonList;
using base::JsonValue;

constexpr std::string_view kModule = "window";

// Turns a platform query's result into a command answer. An error passes through as the failure,
// and a value goes through to_json, so each command below is one read plus one converter.
template <typename T, typename F>
Result<JsonValue> answer(Result<T> value, F to_json) {
  if (!value) return fail(value.error());
  return JsonValue(to_json(*value));
}

// When a lookup finds no monitor, the answer is JSON null rather than a failure. The current,
// primary and point monitor commands all use this.
JsonValue optional_monitor(const std::optional<webview::MonitorInfo>& monitor) {
  return monitor ? monitor_json(*monitor) : JsonValue(nullptr);
}

// A state flag of the window.
CommandHandler state_query(bool webview::WindowStates::*flag) {
  // Reads all the window's state flags at once and picks one through the member pointer. For
  // example, is_maximized passes &S::maximized and answers s.maximized as a JSON boolean.
  return window_command([flag](const webview::Window& w) {
    return answer(webview::window_states(w), [flag](const webview::WindowStates& s) { return JsonValue(s.*flag); });
  });
}

// Commands of a mobile system that a desktop has no value for.
CommandHandler mobile_only(std::string command, std::string system) {
  // The message is built once, when the handler is made. Every call then fails with it whatever
  // the arguments, for example "`activity_name` is only available on Android".
  return [text = "`" + command + "` is only available on " + system](const Invocation&) -> Result<JsonValue> {
    return fail(text);
  };
}

}  // namespace

void add_window_commands(CommandHandlers& handlers) {
  auto add = [&](std::string_view name, CommandHandler handler) {
    add_module_command(handlers, kModule, name, std::move(handler));
  };
  using S = webview::WindowStates;
  add("title", window_command([](const webview::Window& w) {
        return answer(w.title(), [](const std::string& t) { return JsonValue(t); });
      }));
  add("theme", window_command([](const webview::Window& w) {
        // Any theme other than Dark answers "light".
        return answer(webview::theme(w),
                      [](webview::Theme t) { return JsonValue(t == webview::Theme::Dark ? "dark" : "light"); });
      }));
  add("scale_factor", window_command([](const webview::Window& w) {
        return answer(webview::scale_factor(w), [](double f) { return JsonValue(f); });
      }));
  add("inner_position",
      window_command([](const webview::Window& w) { return answer(webview::inner_rect(w), position_json); }));
  add("inner_size", window_command([](const webview::Window& w) { return answer(webview::inner_rect(w), size_json); }));
  add("outer_position",
      window_command([](const webview::Window& w) { return answer(webview::outer_rect(w), position_json); }));
  add("outer_size", window_command([](const webview::Window& w) { return answer(webview::outer_rect(w), size_json); }));
  // Answers only the labels of the application's windows, in the order app.windows() yields them.
  add("get_all_windows", [](const Invocation& invocation) -> Result<JsonValue> {
    JsonList labels;
    for (const auto& [label, window] : invocation.app.windows()) labels.emplace_back(label);
    return JsonValue(std::move(labels));
  });
  add("current_monitor",
      window_command([](const webview::Window& w) { return answer(webview::current_monitor(w), optional_monitor); }));
  // These commands need no window, so they take the invocation directly instead of going through
  // window_command.
  add("primary_monitor",
      [](const Invocation& invocation) { return answer(webview::primary_monitor(invocation.app), optional_monitor); });
  add("available_monitors", [](const Invocation& invocation) {
    return answer(webview::available_monitors(invocation.app), [](const std::vector<webview::MonitorInfo>& all) {
      JsonList out;
      for (const auto& monitor : all) out.push_back(monitor_json(monitor));
      return JsonValue(std::move(out));
    });
  });
  // Both x and y must be numbers. A missing or wrong one fails before any monitor is looked up.
  add("monitor_from_point", [](const Invocation& invocation) -> Result<JsonValue> {
    const double x = TRY(number_arg(invocation, "x"));
    const double y = TRY(number_arg(invocation, "y"));
    return answer(webview::monitor_from_point(invocation.app, x, y), optional_monitor);
  });
  // The pointer position is answered as an object with members x and y.
  add("cursor_position", [](const Invocation& invocation) {
    return answer(webview::cursor_position(invocation.app), [](const webview::PointerPosition& p) {
      return JsonValue(base::JsonObject{{"x", p.x}, {"y", p.y}});
    });
  });
  add("activity_name", mobile_only("activity_name", "Android"));
  add("scene_identifier", mobile_only("scene_identifier", "iOS"));
  // Each is_* command differs only in which WindowStates flag it selects.
  add("is_always_on_top", state_query(&S::always_on_top));
  add("is_closable", state_query(&S::closable));
  add("is_decorated", state_query(&S::decorated));
  add("is_enabled", state_query(&S::enabled));
  add("is_focused", state_query(&S::focused));
  add("is_fullscreen", state_query(&S::fullscreen));
  add("is_maximizable", state_query(&S::maximizable));
  add("is_maximized", state_query(&S::maximized));
  add("is_minimizable", state_query(&S::minimizable));
  add("is_minimized", state_query(&S::minimized));
  add("is_resizable", state_query(&S::resizable));
  add("is_visible", state_query(&S::visible));
  // Flips the maximized state of the window and answers null.
  add("internal_toggle_maximize", window_command([](const webview::Window& w) -> Result<JsonValue> {
        TRY(webview::toggle_maximize(w));
        return JsonValue(nullptr);
      }));
}

}  // namespace velmora::shell
