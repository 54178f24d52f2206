// The webview module: the web views (one per window here, under the
// window's label), their place and size, and the developer tools.

#include "shell/command_args.hpp"
#include "shell/geometry_json.hpp"
#include "shell/module_commands.hpp"

namespace velmora::shell {

namespace {

using base::JsonList;
using base::JsonObject;
using base::JsonValue;

constexpr std::string_view kModule = "webview";

}  // namespace

void add_webview_commands(CommandHandlers& handlers) {
  auto add = [&](std::string_view name, CommandHandler handler) {
    add_module_command(handlers, kModule, name, std::move(handler));
  };
  // Lists one entry per window, with both label and windowLabel set to the window's label, since
  // each window carries one web view here.
  add("get_all_webviews", [](const Invocation& invocation) -> Result<JsonValue> {
    JsonList views;
    for (const auto& [label, window] : invocation.app.windows())
      views.emplace_back(JsonObject{{"label", label}, {"windowLabel", label}});
    return JsonValue(std::move(views));
  });
  // The position and size commands both read webview_rect and keep only the part the geometry JSON
  // helper takes. A failed read returns its error through TRY.
  add("webview_position", window_command([](const webview::Window& w) -> Result<JsonValue> {
        return position_json(TRY(webview::webview_rect(w)));
      }));
  add("webview_size", window_command([](const webview::Window& w) -> Result<JsonValue> {
        return size_json(TRY(webview::webview_rect(w)));
      }));
  // Toggles the developer tools of the window the invocation resolves to, and answers null.
  add("internal_toggle_devtools", window_command([](const webview::Window& w) -> Result<JsonValue> {
        TRY(webview::toggle_devtools(w));
        return JsonValue(nullptr);
      }));
}

}  // namespace velmora::shell
