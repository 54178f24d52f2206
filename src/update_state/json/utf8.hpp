#pragma once
// UTF-8 helpers of the JSON reader.

#include <string>
#include <string_view>

namespace velmora::update_state {

// True when `text` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequence.
bool is_valid_utf8(std::string_view text);

// Appends the UTF-8 form of the scalar value `code` (not a surrogate).
void append_utf8(std::string& out, unsigned code);

}  // namespace velmora::update_state
