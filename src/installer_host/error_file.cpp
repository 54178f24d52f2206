/*
 * Turns UTF-8 text into the bytes of an error file: each decoded scalar becomes one or two UTF-16
 * code units, each unit written low byte first after the FF FE mark, and write_error_file stores
 * the result whole.
 */
#include "installer_host/error_file.hpp"

#include "base/text/utf8.hpp"
#include "platform/files/whole_file.hpp"

namespace velmora::installer_host {

namespace {

// Low byte first, as UTF-16LE requires; for example 0x00E9 becomes the bytes E9 00.
void append_unit(std::string& out, unsigned unit) {
  out.push_back(static_cast<char>(unit & 0xFF));
  out.push_back(static_cast<char>(unit >> 8));
}

}  // namespace

std::string utf16le_with_bom(std::string_view text) {
  std::string out("\xFF\xFE", 2);
  // Ill-formed sequences come out as U+FFFD, one per maximal subpart.
  for (std::size_t i = 0; i < text.size();) {
    const auto character = base::decode_utf8_at(text, i);
    auto code = static_cast<unsigned>(character.scalar);
    i += character.length;
    // Scalars above U+FFFF become a surrogate pair: U+1F600 leaves 0xF600, giving 0xD800|0x3D =
    // 0xD83D and then 0xDC00|0x200 = 0xDE00.
    if (code >= 0x10000) {
      code -= 0x10000;
      append_unit(out, 0xD800 | (code >> 10));
      append_unit(out, 0xDC00 | (code & 0x3FF));
    } else {
      append_unit(out, code);
    }
  }
  return out;
}

Result<void> write_error_file(const std::filesystem::path& file, std::string_view text) {
  return platform::write_whole_file(file, utf16le_with_bom(text));
}

}  // namespace velmora::installer_host
