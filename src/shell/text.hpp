#pragma once
// Text helpers of the shell: lossy UTF-8, Unicode white space, paths shown
// in messages.

#include <filesystem>
#include <string>
#include <string_view>

namespace velmora::shell {

// `bytes` as UTF-8 with every ill-formed sequence replaced by U+FFFD, one
// per maximal ill-formed subpart (the Unicode Standard's recommendation).
std::string utf8_lossy(std::string_view bytes);

// `text` (valid UTF-8) without leading and trailing characters of the
// Unicode White_Space property.
std::string_view trim_unicode_whitespace(std::string_view text);

// A path as message text: characters that cannot be shown become U+FFFD.
std::string path_display(const std::filesystem::path& path);

}  // namespace velmora::shell
