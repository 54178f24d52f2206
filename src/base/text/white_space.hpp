#pragma once
// Unicode white space, as the shell trims it from lines and messages.

#include <string_view>

namespace velmora::base {

// `text` without leading and trailing characters of the Unicode White_Space
// property. Any bytes are accepted: an ill-formed sequence counts as a
// character that is not white space.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace velmora::base
