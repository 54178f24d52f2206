// The webview module: the web views (one per window here, under the
// window's label), their place and size, and the developer tools.

#include "shell/command_args.hpp"
#include "shell/geometry_json.hpp"
#include "shell/module_commands.hpp"

namespace velmora::shell {

namespace {

using update_state::JsonList;
using update_state::JsonObject;
using update_state::JsonValue;

constexpr std::string_view kModule = "webview";

template <typename F>
CommandHandler webview_query(F query) {
  return [query](const Invocation& invocation) -> Result<JsonValue> {
    auto window = TRY(target_window(invocation));
    return query(window);
  };
}

}  // namespace

void add_webview_commands(CommandHandlers& handlers) {
  auto add = [&](std::string_view name, CommandHandler handler) {
    add_module_command(handlers, kModule, name, std::move(handler));
  };
  add("get_all_webviews", [](const Invocation& invocation) -> Result<JsonValue> {
    JsonList views;
    for (const auto& [label, window] : invocation.app.windows())
      views.emplace_back(JsonObject{{"label", label}, {"windowLabel", label}});
    return JsonValue(std::move(views));
  });
  add("webview_position", webview_query([](const webview::Window& w) -> Result<JsonValue> {
        return position_json(TRY(webview::webview_rect(w)));
      }));
  add("webview_size", webview_query([](const webview::Window& w) -> Result<JsonValue> {
        return size_json(TRY(webview::webview_rect(w)));
      }));
  add("internal_toggle_devtools", webview_query([](const webview::Window& w) -> Result<JsonValue> {
        TRY(webview::toggle_devtools(w));
        return JsonValue(nullptr);
      }));
}

}  // namespace velmora::shell
