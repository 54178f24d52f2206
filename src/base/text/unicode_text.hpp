#pragma once
// The few Unicode operations that inventory paths need, on UTF-8 text.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/text/utf8.hpp"  // is_valid_utf8

namespace velmora::base {

// Whether well-formed UTF-8 text equals its Normalization Form C (false
// when the Unicode library cannot answer).
bool is_nfc(std::string_view text);

// The Unicode default full lower-case mapping (root locale: no Turkish
// dotless rules), with the final-sigma context, of well-formed UTF-8 text;
// nothing when the Unicode library fails (callers fail closed).
std::optional<std::string> unicode_lower(std::string_view text);

// Length of well-formed UTF-8 text in UTF-16 code units.
std::size_t utf16_length(std::string_view text);

}  // namespace velmora::base
