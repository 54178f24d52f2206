/*
 * Trims Unicode White_Space from both ends of UTF-8 text. It decodes whole scalars forward from
 * the start and backward from the end, and returns a view into the same buffer.
 */
#include "shell/text.hpp"

#include <cstdint>

namespace velmora::shell {

namespace {

// Decodes the scalar at `i` of valid UTF-8 and its length.
std::uint32_t decode_at(std::string_view s, std::size_t i, int& length) {
  // Widens each byte through unsigned char, so bytes 0x80 and above become 128..255 rather than
  // negative values.
  auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[k])); };
  std::uint32_t lead = b(i);
  if (lead < 0x80) {
    length = 1;
    return lead;
  }
  // Lead bytes below 0xE0 start two-byte sequences, and continuation bytes are not checked, so the
  // input must be valid UTF-8.
  if (lead < 0xE0) {
    length = 2;
    return ((lead & 0x1F) << 6) | (b(i + 1) & 0x3F);
  }
  if (lead < 0xF0) {
    length = 3;
    return ((lead & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
  }
  length = 4;
  return ((lead & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
}

bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    int length;
    if (!is_white_space(decode_at(text, start, length))) break;
    start += static_cast<std::size_t>(length);
  }
  std::size_t end = text.size();
  // The backward scan stops at `start`, so all-white text (start equal to size) gives an empty
  // view.
  while (end > start) {
    // Steps back over continuation bytes (10xxxxxx) to the lead byte of the last scalar. For "a"
    // followed by C2 A0, begin moves from 2 to 1, U+00A0 decodes as white space, and end becomes
    // 1, leaving "a".
    std::size_t begin = end - 1;
    while (begin > start && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) --begin;
    int length;
    if (!is_white_space(decode_at(text, begin, length))) break;
    end = begin;
  }
  return text.substr(start, end - start);
}

}  // namespace velmora::shell
