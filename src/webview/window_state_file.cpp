/*
 * Turns the saved window states into JSON text and back. Encoding writes one object per label,
 * with the place as signed numbers and the size as unsigned ones. Decoding parses the text,
 * requires an object at the top, and runs each entry's members through coordinate and extent, so
 * one entry with a member missing or out of range is dropped while the other entries still load.
 */
#include "webview/window_state_file.hpp"

#include <limits>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"

namespace velmora::webview {

using base::JsonObject;
using base::JsonValue;

std::string encode_window_states(const SavedWindowStates& states) {
  JsonObject root;
  for (const auto& [label, s] : states) {
    // Width and height go out as unsigned values, which is the only kind extent accepts on the way
    // back in.
    root.emplace(label, JsonObject{{"x", JsonValue(std::int64_t(s.x))},
                                   {"y", JsonValue(std::int64_t(s.y))},
                                   {"width", JsonValue(std::uint64_t(s.width))},
                                   {"height", JsonValue(std::uint64_t(s.height))},
                                   {"maximized", JsonValue(s.maximized)}});
  }
  return base::write_json(JsonValue(std::move(root)));
}

namespace {

// A value stored as unsigned must not exceed the int32 maximum, and a value stored as signed must
// not go below the int32 minimum. Any other value, or an absent member, gives nothing.
std::optional<std::int32_t> coordinate(const JsonValue* v) {
  if (!v) return std::nullopt;
  if (v->is_u64() && v->as_u64() <= std::uint64_t(std::numeric_limits<std::int32_t>::max()))
    return std::int32_t(v->as_u64());
  if (v->is_i64() && v->as_i64() >= std::numeric_limits<std::int32_t>::min()) return std::int32_t(v->as_i64());
  return std::nullopt;
}

// A size must be unsigned, nonzero and at most the int32 maximum, even though it is kept as
// uint32. For example, a width of 0 or 3000000000 gives nothing and the whole entry is skipped.
std::optional<std::uint32_t> extent(const JsonValue* v) {
  if (!v || !v->is_u64() || v->as_u64() == 0 || v->as_u64() > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return std::uint32_t(v->as_u64());
}

}  // namespace

Result<SavedWindowStates> decode_window_states(std::string_view text) {
  // A parse error is returned as it stands, so text that is not JSON fails the whole load.
  JsonValue root = TRY(base::parse_json(text));
  if (!root.is_object()) return fail("the window-state file holds no JSON object");
  SavedWindowStates states;
  for (const auto& [label, entry] : root.as_object()) {
    auto x = coordinate(entry.find("x"));
    auto y = coordinate(entry.find("y"));
    auto width = extent(entry.find("width"));
    auto height = extent(entry.find("height"));
    const JsonValue* maximized = entry.find("maximized");
    // A partly valid entry, such as one with "maximized":1, is left out entirely rather than
    // filled with defaults.
    if (!x || !y || !width || !height || !maximized || !maximized->is_bool()) continue;
    states.emplace(label, SavedWindowState{*x, *y, *width, *height, maximized->as_bool()});
  }
  return states;
}

}  // namespace velmora::webview
