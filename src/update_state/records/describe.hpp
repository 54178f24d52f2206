#pragma once
// Texts that record readers put into their error messages: how an unexpected
// JSON value is described, and how a list of expected names is spelled.
// These texts reach users (last-attempt records, installer error files), so
// their exact form is part of the program's vocabulary.

#include <span>
#include <string>
#include <string_view>

#include "base/json/value.hpp"

namespace velmora::update_state {

// "null", "boolean `true`", "integer `5`", "floating point `1.0`",
// "string \"x\"", "sequence" or "map".
std::string describe_unexpected(const base::JsonValue& value);

// A float in its shortest form that reads back to the same value, always with
// a decimal point or an exponent: 1.0, -0.0, 100.0, 1e20, 1.5e-7.
std::string describe_float(double value);

// A text in double quotes, with quotes and backslashes escaped, NUL, tab,
// carriage return and line feed as \0 \t \r \n, and every other
// non-printable character as \u{hex}.
std::string quote_text(std::string_view text);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_name_list(std::span<const std::string_view> names);

}  // namespace velmora::update_state
