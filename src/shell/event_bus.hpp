#pragma once
// Events between the windows of this program. A page listens through its
// page-side helper (command "plugin:event|listen" with the id of its
// callback); a page or the shell emits, to every listener or to one target.
// Listeners belong to the page that registered them and go with it.
//
// Who receives an emission: a plain emit reaches every listener of the
// event. An emit to a target reaches the listeners that listen to any
// target, and those whose own target has the same label and a matching
// kind (a label of any kind matches each kind, and a web-view window
// matches a window and a web view of its label); the application target
// reaches the listeners of the application target.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "core/result.hpp"
#include "webview/app.hpp"

namespace velmora::shell {

struct EventTarget {
  enum class Kind { Any, AnyLabel, App, Window, Webview, WebviewWindow };
  Kind kind = Kind::Any;
  std::string label;  // for the labelled kinds
};

// {"kind": "Any"}, {"kind": "WebviewWindow", "label": "main"}, ... or a
// bare label (as a label of any kind).
Result<EventTarget> parse_event_target(const base::JsonValue& value);

// Event names: letters, digits, "-", "/", ":" and "_", not empty.
Result<void> check_event_name(std::string_view name);

bool target_receives(const EventTarget& listening, const std::optional<EventTarget>& emitted_to);

// Registers a listener of the page in `window`; gives its id, unique in the
// process. Main thread.
Result<std::uint64_t> listen_event(const webview::Window& window, std::string event, EventTarget target,
                                   std::uint64_t handler);
// Removes the page's listener `id` of `event`; no error when it is gone.
Result<void> unlisten_event(const webview::Window& window, const std::string& event, std::uint64_t id);

// Delivers `payload` to every matching listener of every window's page, as
// {event, id, payload} to its callback. From any thread.
Result<void> emit_event(const webview::App& app, const std::string& event, const base::JsonValue& payload,
                        const std::optional<EventTarget>& target = std::nullopt);

// The script that hands one event to the page-side helper's callback.
std::string event_delivery_script(std::uint64_t handler, const std::string& event, std::uint64_t id,
                                  const base::JsonValue& payload);

}  // namespace velmora::shell
