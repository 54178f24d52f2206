#pragma once
// Checked access to members of parsed JSON and the fixed text forms that
// update material uses. Each failure names the key the caller passed.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "core/result.hpp"

namespace velmora::base {

// The member `key` of `value`, or a null value when it has none (or `value`
// is no object): members compared as values, or handed to checks that refuse
// null themselves. The result refers into `value` or to a value that lives
// forever.
const JsonValue& member_or_null(const JsonValue& value, const std::string& key);

// The text of member `key` of the object `value` (a view into `value`), or
// "Missing string: {key}" when `value` is no object, lacks the member, or the
// member is of another kind (null included).
Result<std::string_view> require_string_field(const JsonValue& value, std::string_view key);

// The unsigned integer member `key` of `value` when it is at most `maximum`
// and, unless `zero_allowed`, not zero; otherwise "Invalid number: {key}".
// Negative integers, floats (1.0, 1e2, -0) and digit texts all fail.
Result<std::uint64_t> require_u64_field(const JsonValue& value, std::string_view key, std::uint64_t maximum,
                                        bool zero_allowed);

// `text` itself when it is exactly 64 lowercase hex digits, else
// "Invalid SHA256". The result views the caller's text.
Result<std::string_view> require_sha256_hex(std::string_view text);

// The lowercase hyphenated 8-4-4-4-12 form; version and variant digits are
// not examined.
bool is_transaction_id(std::string_view text);

}  // namespace velmora::base
