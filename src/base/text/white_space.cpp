#include "base/text/white_space.hpp"

#include "base/text/utf8.hpp"

namespace velmora::base {

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const auto character = base::decode_utf8_at(text, start);
    if (!is_white_space(character.scalar)) break;
    start += character.length;
  }
  std::size_t end = text.size();
  while (end > start) {
    std::size_t begin = end - 1;
    while (begin > start && is_continuation(text[begin])) --begin;
    // Only a whole character that ends exactly at `end` is trimmed; a stray
    // continuation byte stops the trim like any other non-space.
    const auto character = base::decode_utf8_at(text, begin);
    if (begin + character.length != end || !is_white_space(character.scalar)) break;
    end = begin;
  }
  return text.substr(start, end - start);
}

}  // namespace velmora::base
