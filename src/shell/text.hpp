#pragma once
// Unicode white space, as the shell trims it from lines and messages.

#include <string_view>

namespace velmora::shell {

// `text` (valid UTF-8) without leading and trailing characters of the
// Unicode White_Space property.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace velmora::shell
