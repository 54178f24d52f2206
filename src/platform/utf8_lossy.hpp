#pragma once
// Bytes shown as text.

#include <string>
#include <string_view>

namespace velmora::platform {

// `bytes` as UTF-8 with every ill-formed sequence replaced by U+FFFD, one
// per maximal ill-formed subpart (the Unicode Standard's recommendation).
std::string utf8_lossy(std::string_view bytes);

}  // namespace velmora::platform
