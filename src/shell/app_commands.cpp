// The app module: the application's identity, the engine's version, and the
// listeners of application events. A desktop application raises none of
// the events a page can register for (they belong to mobile systems), so a
// registered listener is kept for its page and never called.

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/basics/environment.hpp"
#include "shell/command_args.hpp"
#include "shell/module_commands.hpp"
#include "webview/page_state.hpp"
#include "webview/window_queries.hpp"

namespace velmora::shell {

namespace {

using base::JsonValue;

constexpr std::string_view kModule = "app";

struct AppEventListeners {
  std::vector<std::pair<std::string, std::uint64_t>> listeners;  // event, channel
};

Result<std::shared_ptr<AppEventListeners>> page_listeners(const Invocation& invocation) {
  auto window = invocation.app.get_window(invocation.window_label);
  if (!window) return fail("window not found: " + invocation.window_label);
  return webview::page_state<AppEventListeners>(*window);
}

// How the running copy was packaged, when the package says so itself: an
// AppImage sets $APPIMAGE for the program it starts.
JsonValue bundle_type() {
  auto appimage = platform::env_var("APPIMAGE");
  if (appimage && !appimage->empty()) return JsonValue("appimage");
  return JsonValue(nullptr);
}

}  // namespace

void add_app_commands(CommandHandlers& handlers, const ApplicationIdentity& identity) {
  auto add = [&](std::string_view name, CommandHandler handler) {
    add_module_command(handlers, kModule, name, std::move(handler));
  };
  add("name", [name = identity.name](const Invocation&) -> Result<JsonValue> { return JsonValue(name); });
  add("version", [version = identity.version](const Invocation&) -> Result<JsonValue> { return JsonValue(version); });
  add("identifier", [id = identity.identifier](const Invocation&) -> Result<JsonValue> { return JsonValue(id); });
  add("bundle_type", [](const Invocation&) -> Result<JsonValue> { return bundle_type(); });
  add("framework_version", [](const Invocation&) -> Result<JsonValue> { return JsonValue(webview::engine_version()); });
  add("supports_multiple_windows", [](const Invocation&) -> Result<JsonValue> { return JsonValue(true); });
  add("register_listener", [](const Invocation& invocation) -> Result<JsonValue> {
    std::string event = TRY(invocation.string_arg("event"));
    const std::uint64_t channel = TRY(unsigned_arg(invocation, "handler", UINT64_MAX >> 11));
    auto page = TRY(page_listeners(invocation));
    page->listeners.emplace_back(std::move(event), channel);
    return JsonValue(nullptr);
  });
  add("remove_listener", [](const Invocation& invocation) -> Result<JsonValue> {
    const std::string event = TRY(invocation.string_arg("event"));
    const std::uint64_t channel = TRY(unsigned_arg(invocation, "channelId", UINT64_MAX >> 11));
    auto page = TRY(page_listeners(invocation));
    auto found = std::find(page->listeners.begin(), page->listeners.end(), std::make_pair(event, channel));
    if (found == page->listeners.end())
      return fail("no listener " + std::to_string(channel) + " of the event " + event + " in this page");
    page->listeners.erase(found);
    return JsonValue(nullptr);
  });
}

}  // namespace velmora::shell
