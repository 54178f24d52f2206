#include "installer_host/error_file.hpp"

#include "platform/utf8_lossy.hpp"
#include "platform/whole_file.hpp"

namespace velmora::installer_host {

namespace {

void append_unit(std::string& out, unsigned unit) {
  out.push_back(static_cast<char>(unit & 0xFF));
  out.push_back(static_cast<char>(unit >> 8));
}

}  // namespace

std::string utf16le_with_bom(std::string_view text) {
  const std::string utf8 = platform::utf8_lossy(text);
  std::string out("\xFF\xFE", 2);
  for (std::size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    unsigned code = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) code = (code << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    i += length;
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
