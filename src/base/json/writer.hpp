#pragma once
// The compact JSON form: no whitespace, object keys in bytewise order, texts
// escaped minimally, floats always with "." or "e" so they read back as
// floats. Every document the system writes, hands on or hashes uses it.

#include <string>
#include <string_view>

#include "base/json/value.hpp"

namespace velmora::base {

// The compact text of `value`.
std::string write_json(const JsonValue& value);

// Appends the compact text of `value` to `out`.
void append_json(std::string& out, const JsonValue& value);

// Appends `text` as a quoted JSON text. Record writers use it with
// append_json to write their fields in their own order.
void append_json_string(std::string& out, std::string_view text);

}  // namespace velmora::base
