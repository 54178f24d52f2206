// The event module: a page listens and stops listening, and emits to every
// listener or to one target, across the windows of this program.

#include "shell/command_args.hpp"
#include "shell/event_bus.hpp"
#include "shell/module_commands.hpp"

namespace velmora::shell {

namespace {

using base::JsonValue;

constexpr std::string_view kModule = "event";

// Looks up the invoking page's window by its label; fails when that window is gone.
Result<webview::Window> calling_window(const Invocation& invocation) {
  auto window = invocation.app.get_window(invocation.window_label);
  if (!window) return fail("window not found: " + invocation.window_label);
  return *window;
}

JsonValue payload_of(const Invocation& invocation) {
  auto payload = find_arg(invocation, "payload");
  // An absent or null payload, or one find_arg cannot read, is sent as JSON null, so emitting
  // never fails for lack of one.
  return payload && *payload ? **payload : JsonValue(nullptr);
}

// When `required` is false, an absent target yields the default Any target, which target_receives
// lets hear every emission. A malformed target is reported against the "target" key.
Result<EventTarget> target_arg(const Invocation& invocation, bool required) {
  const JsonValue* value = TRY(find_arg(invocation, "target"));
  if (!value) {
    if (required)
      return fail(invalid_args(invocation, "target", "command " + invocation.command + " missing required key target"));
    return EventTarget{};
  }
  auto target = parse_event_target(*value);
  if (!target) return fail(invalid_args(invocation, "target", target.error()));
  return *target;
}

}  // namespace

void add_event_commands(CommandHandlers& handlers) {
  auto add = [&](std::string_view name, CommandHandler handler) {
    add_module_command(handlers, kModule, name, std::move(handler));
  };
  add("listen", [](const Invocation& invocation) -> Result<JsonValue> {
    std::string event = TRY(invocation.string_arg("event"));
    EventTarget target = TRY(target_arg(invocation, false));
    // UINT64_MAX >> 11 equals 2^53 − 1, the largest integer a JavaScript number holds exactly.
    const std::uint64_t handler = TRY(unsigned_arg(invocation, "handler", UINT64_MAX >> 11));
    auto window = TRY(calling_window(invocation));
    // Answers the new listener's id, which the page later passes as eventId to unlisten.
    return JsonValue(TRY(listen_event(window, std::move(event), std::move(target), handler)));
  });
  add("unlisten", [](const Invocation& invocation) -> Result<JsonValue> {
    const std::string event = TRY(invocation.string_arg("event"));
    const std::uint64_t id = TRY(unsigned_arg(invocation, "eventId", UINT64_MAX >> 11));
    auto window = TRY(calling_window(invocation));
    TRY(unlisten_event(window, event, id));
    return JsonValue(nullptr);
  });
  add("emit", [](const Invocation& invocation) -> Result<JsonValue> {
    const std::string event = TRY(invocation.string_arg("event"));
    // Without a target the event reaches every listener of it in every window.
    TRY(emit_event(invocation.app, event, payload_of(invocation)));
    return JsonValue(nullptr);
  });
  add("emit_to", [](const Invocation& invocation) -> Result<JsonValue> {
    // The target is read before the event name, so a missing target is reported first.
    EventTarget target = TRY(target_arg(invocation, true));
    const std::string event = TRY(invocation.string_arg("event"));
    TRY(emit_event(invocation.app, event, payload_of(invocation), target));
    return JsonValue(nullptr);
  });
}

}  // namespace velmora::shell
