/*
 * Removes the Windows extended-length prefix from path text by matching its two forms character by
 * character. The filesystem::path overload runs the same routine on the path's native string.
 */
#include "base/text/path_text.hpp"

namespace velmora::base {
namespace {

constexpr std::string_view kVerbatimPrefix = "\\\\?\\";

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool equals_ignoring_ascii_case(char c, char upper) { return c == upper || c == upper - 'A' + 'a'; }

}  // namespace

std::string strip_verbatim_prefix(std::string_view path) {
  // A size above six makes indices 4 to 6 readable, so a bare "\\?\C:" of exactly six characters
  // comes back unchanged. The UNC branch checks for eight characters itself before it reads index
  // 7.
  if (path.size() > 6 && path.starts_with(kVerbatimPrefix)) {
    // "\\?\C:\..." keeps everything from the drive letter on.
    if (is_ascii_letter(path[4]) && path[5] == ':' && path[6] == '\\') return std::string(path.substr(4));
    // "\\?\UNC\server\share" is the share "\\server\share".
    if (path.size() >= 8 && equals_ignoring_ascii_case(path[4], 'U') && equals_ignoring_ascii_case(path[5], 'N') &&
        equals_ignoring_ascii_case(path[6], 'C') && path[7] == '\\')
      return "\\\\" + std::string(path.substr(8));
  }
  return std::string(path);
}

std::filesystem::path strip_verbatim_prefix(const std::filesystem::path& path) {
  return std::filesystem::path(strip_verbatim_prefix(std::string_view(path.native())));
}

}  // namespace velmora::base
