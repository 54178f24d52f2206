/*
 * Keeps the event listeners of each page and delivers emitted events to them by evaluating a
 * script in each matching window. A page's listeners live in a PageListeners record held in that
 * page's state. listen_event creates the record on first use, while unlisten_event and emit_event
 * only look for an existing one. Matching runs through target_receives and kinds_match. An
 * emission is posted to the application, where every window's listeners are walked and the payload
 * is written as JSON into a call to the page helper's deliver function.
 */
#include "shell/event_bus.hpp"

#include <atomic>
#include <vector>

#include "base/json/writer.hpp"
#include "webview/page_state.hpp"

namespace velmora::shell {

namespace {

using base::JsonObject;
using base::JsonValue;

// One registration: the event name, the target it listens to, the page's callback id handed back
// on delivery, and its own process-wide id.
struct Listener {
  std::string event;
  EventTarget target;
  std::uint64_t handler = 0;
  std::uint64_t id = 0;
};

// The listeners of one page.
struct PageListeners {
  std::vector<Listener> listeners;
};

// Starts at 1 and only grows; fetch_add keeps ids distinct across threads and across all pages of
// the process.
std::atomic<std::uint64_t> next_listener_id{1};

bool is_labelled(EventTarget::Kind kind) {
  return kind == EventTarget::Kind::AnyLabel || kind == EventTarget::Kind::Window ||
         kind == EventTarget::Kind::Webview || kind == EventTarget::Kind::WebviewWindow;
}

// Used only once the labels already match. Equal kinds or AnyLabel on either side match; otherwise
// only a WebviewWindow on either side matches, so Window against Webview gives false and Window
// against WebviewWindow gives true.
bool kinds_match(EventTarget::Kind a, EventTarget::Kind b) {
  using K = EventTarget::Kind;
  if (a == b || a == K::AnyLabel || b == K::AnyLabel) return true;
  return a == K::WebviewWindow || b == K::WebviewWindow;
}

}  // namespace

Result<EventTarget> parse_event_target(const JsonValue& value) {
  // A bare string such as "main" becomes an AnyLabel target with that label.
  if (value.is_string()) return EventTarget{EventTarget::Kind::AnyLabel, value.as_string()};
  const JsonValue* kind = value.find("kind");
  if (!kind || !kind->is_string()) return fail("an event target is a label or an object with a \"kind\"");
  static const std::vector<std::pair<std::string_view, EventTarget::Kind>> kinds{
      {"Any", EventTarget::Kind::Any},         {"AnyLabel", EventTarget::Kind::AnyLabel},
      {"App", EventTarget::Kind::App},         {"Window", EventTarget::Kind::Window},
      {"Webview", EventTarget::Kind::Webview}, {"WebviewWindow", EventTarget::Kind::WebviewWindow}};
  for (const auto& [name, k] : kinds) {
    if (kind->as_string() != name) continue;
    EventTarget target{k, {}};
    // Any and App take no label; the other four kinds require a string label, so {"kind":"Window"}
    // alone fails.
    if (is_labelled(k)) {
      const JsonValue* label = value.find("label");
      if (!label || !label->is_string()) return fail("the event target kind " + std::string(name) + " needs a label");
      target.label = label->as_string();
    }
    return target;
  }
  return fail("unknown event target kind: " + kind->as_string());
}

Result<void> check_event_name(std::string_view name) {
  auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
           c == ':' || c == '_';
  };
  if (name.empty()) return fail("an event name cannot be empty");
  for (char c : name)
    if (!allowed(c)) return fail("only alphanumeric, '-', '/', ':', '_' permitted for event names");
  return ok();
}

bool target_receives(const EventTarget& listening, const std::optional<EventTarget>& emitted_to) {
  using K = EventTarget::Kind;
  // A plain emit (no target), an emit to Any, or a listener on Any always matches.
  if (!emitted_to || emitted_to->kind == K::Any || listening.kind == K::Any) return true;
  // App matches only App on the other side, so an emit to App never reaches a Window listener, and
  // the reverse.
  if (emitted_to->kind == K::App || listening.kind == K::App) return emitted_to->kind == listening.kind;
  return listening.label == emitted_to->label && kinds_match(listening.kind, emitted_to->kind);
}

Result<std::uint64_t> listen_event(const webview::Window& window, std::string event, EventTarget target,
                                   std::uint64_t handler) {
  TRY(check_event_name(event));
  // page_state creates the page's record when it is missing, which is why only listening can bring
  // one into being.
  auto page = TRY(webview::page_state<PageListeners>(window));
  const std::uint64_t id = next_listener_id.fetch_add(1);
  page->listeners.push_back({std::move(event), std::move(target), handler, id});
  return id;
}

Result<void> unlisten_event(const webview::Window& window, const std::string& event, std::uint64_t id) {
  TRY(check_event_name(event));
  auto page = webview::existing_page_state<PageListeners>(window);
  // A page that never listened has nothing to remove, which is not an error.
  if (!page) return ok();
  // Both the id and the event name must match; the right id under another event name removes
  // nothing.
  std::erase_if(page->listeners, [&](const Listener& l) { return l.id == id && l.event == event; });
  return ok();
}

std::string event_delivery_script(std::uint64_t handler, const std::string& event, std::uint64_t id,
                                  const JsonValue& payload) {
  const std::string message = base::write_json(JsonObject{{"event", event}, {"id", id}, {"payload", payload}});
  // The guard turns the script into a no-op on a page without the helper; the message is JSON
  // text, so it is pasted in as a literal argument.
  return "window.__VELMORA_IPC__ && window.__VELMORA_IPC__.deliver(" + std::to_string(handler) + ", " + message + ");";
}

Result<void> emit_event(const webview::App& app, const std::string& event, const JsonValue& payload,
                        const std::optional<EventTarget>& target) {
  TRY(check_event_name(event));
  // The closure captures copies of everything it uses, so it outlives the caller's arguments. Only
  // the result of posting is returned, not whether any listener received the event.
  return app.post([app, event, payload, target] {
    for (const auto& [label, window] : app.windows()) {
      auto page = webview::existing_page_state<PageListeners>(window);
      if (!page) continue;
      // A callback may unlisten: deliver from a copy.
      const std::vector<Listener> listeners = page->listeners;
      for (const Listener& l : listeners)
        if (l.event == event && target_receives(l.target, target))
          (void)window.eval(event_delivery_script(l.handler, event, l.id, payload));
    }
  });
}

}  // namespace velmora::shell
