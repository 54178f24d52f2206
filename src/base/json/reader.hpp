#pragma once
// The JSON reader: one forward pass over the bytes, RFC 8259 grammar only
// (no comments, no byte-order mark, whitespace is space, tab, LF and CR).
// Every error is one text: the reader's message followed by
// " at line L column C", where C counts bytes from the start of the line.

#include <cstddef>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "core/result.hpp"

namespace velmora::base {

// Deepest level below the root at which a strictly read value may stand.
inline constexpr std::size_t kMaxJsonDepth = 64;

// The strict reader for every document the updater and its helpers read:
// more than `limit` bytes fail with "JSON size limit" before anything is
// looked at; a key repeated within one object fails with "Duplicate JSON key"
// and its position; a value more than 64 levels below the root fails with
// "JSON depth limit".
Result<JsonValue> parse_strict_json(std::string_view bytes, std::size_t limit);

// The kind of a value and, for a list or an object, how many elements or
// members it holds (0 for anything else).
struct JsonShape {
  JsonValue::Kind kind;
  std::size_t size;
  bool operator==(const JsonShape&) const = default;
};
// The shape of members of a root object, by key; empty for another root.
using JsonOutline = std::map<std::string, JsonShape, std::less<>>;

// parse_strict_json's outcome for every input, the same error texts
// included, without building the document: it gives the shape of each
// member of a root object whose key is in `members`, and while it reads it
// holds 16 bytes for each key of the objects that stand open, on the heap.
// For a large document whose caller needs only to know what some members
// of its root hold.
Result<JsonOutline> outline_strict_json(std::string_view bytes, std::size_t limit,
                                        std::span<const std::string_view> members);

// True when no value of `value` stands more than 64 levels below the root;
// `level` is the level of `value` itself (0 for a root).
bool json_depth_ok(const JsonValue& value, std::size_t level);

// The ordinary reader for the program's own JSON (start-up records, the
// compiled-in trust record, lines a watcher merely classifies): the same
// grammar, messages and nesting allowance, but no size limit and no depth
// rule, and a key repeated within one object keeps its last value, as general
// JSON readers do. Whatever must not accept a repeated key goes through
// parse_strict_json instead.
Result<JsonValue> parse_json(std::string_view bytes);

}  // namespace velmora::base
