#pragma once
// Path text operations that touch no file.

#include <filesystem>
#include <string>
#include <string_view>

namespace velmora::base {

// A path without the extended-length prefix "\\?\" that Windows puts on
// canonical paths: "\\?\C:\x" becomes "C:\x" and "\\?\UNC\server\share"
// (UNC in any letter case) becomes "\\server\share". Every other path, a
// volume path or a bare "\\?\C:" among them, comes back unchanged. Paths on
// Linux never carry the prefix, so there it changes nothing in practice.
std::string strip_verbatim_prefix(std::string_view path);
std::filesystem::path strip_verbatim_prefix(const std::filesystem::path& path);

}  // namespace velmora::base
