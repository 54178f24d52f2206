#include "shell/builtin_commands.hpp"

#include "context/command_list.hpp"
#include "shell/question_notifications.hpp"

namespace velmora::shell {

namespace {

using update_state::JsonList;
using update_state::JsonObject;
using update_state::JsonValue;

// The window a query names with "label", by default the calling one.
Result<webview::Window> target_window(const Invocation& invocation) {
  auto label = TRY(invocation.optional_string_arg("label"));
  std::string name = label.value_or(invocation.window_label);
  auto window = invocation.app.get_window(name);
  if (!window) return fail("window not found: " + name);
  return *window;
}

template <typename T>
Result<JsonValue> as_json(Result<T> value) {
  if (!value) return fail(value.error());
  return JsonValue(std::move(*value));
}

template <typename F>
CommandHandler window_query(F query) {
  return [query](const Invocation& invocation) -> Result<JsonValue> {
    auto window = target_window(invocation);
    if (!window) return fail(window.error());
    return query(*window);
  };
}

}  // namespace

CommandHandlers desktop_command_handlers(ApplicationIdentity identity) {
  using context::module_command_id;
  using namespace context::handled_commands;
  CommandHandlers handlers;
  handlers.emplace(
      std::string(context::kNotifyQuestionCommand),
      [id = identity.identifier](const Invocation& invocation) { return notify_question(invocation, id); });

  handlers.emplace(module_command_id(kAppName),
                   [name = identity.name](const Invocation&) -> Result<JsonValue> { return JsonValue(name); });
  handlers.emplace(module_command_id(kAppVersion),
                   [version = identity.version](const Invocation&) -> Result<JsonValue> { return JsonValue(version); });
  handlers.emplace(module_command_id(kAppIdentifier),
                   [id = identity.identifier](const Invocation&) -> Result<JsonValue> { return JsonValue(id); });

  handlers.emplace(module_command_id(kWindowTitle),
                   window_query([](const webview::Window& w) { return as_json(w.title()); }));
  handlers.emplace(module_command_id(kWindowIsVisible),
                   window_query([](const webview::Window& w) { return as_json(w.is_visible()); }));
  handlers.emplace(module_command_id(kWindowIsMaximized),
                   window_query([](const webview::Window& w) { return as_json(w.is_maximized()); }));
  handlers.emplace(
      module_command_id(kWindowInnerSize), window_query([](const webview::Window& w) -> Result<JsonValue> {
        auto size = w.inner_size();
        if (!size) return fail(size.error());
        return JsonValue(JsonObject{{"width", std::uint64_t(size->width)}, {"height", std::uint64_t(size->height)}});
      }));
  handlers.emplace(module_command_id(kWindowOuterPosition),
                   window_query([](const webview::Window& w) -> Result<JsonValue> {
                     auto at = w.outer_position();
                     if (!at) return fail(at.error());
                     return JsonValue(JsonObject{{"x", std::int64_t(at->x)}, {"y", std::int64_t(at->y)}});
                   }));
  handlers.emplace(module_command_id(kWindowGetAllWindows), [](const Invocation& invocation) -> Result<JsonValue> {
    JsonList labels;
    for (const auto& [label, window] : invocation.app.windows()) labels.emplace_back(label);
    return JsonValue(std::move(labels));
  });
  handlers.emplace(module_command_id(kWebviewGetAllWebviews), [](const Invocation& invocation) -> Result<JsonValue> {
    JsonList views;
    for (const auto& [label, window] : invocation.app.windows())
      views.emplace_back(JsonObject{{"label", label}, {"windowLabel", label}});
    return JsonValue(std::move(views));
  });
  return handlers;
}

}  // namespace velmora::shell
