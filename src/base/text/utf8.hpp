#pragma once
// UTF-8 checks, decoding and encoding.

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::base {

// True when `text` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequence.
bool is_valid_utf8(std::string_view text);

// Appends the UTF-8 form of the scalar value `code` (not a surrogate).
void append_utf8(std::string& out, unsigned code);

// `bytes` as UTF-8 with every ill-formed sequence replaced by U+FFFD, one
// per maximal ill-formed subpart (the Unicode Standard's recommendation).
std::string utf8_lossy(std::string_view bytes);

// One character of `bytes` at `offset`: the scalar value of a well-formed
// sequence and its length, or U+FFFD and the length of the maximal
// ill-formed subpart (at least one byte). Reads only inside `bytes`, whatever
// they hold; an offset at or past the end gives U+FFFD and length 0.
struct Utf8Character {
  char32_t scalar;
  std::size_t length;
};
Utf8Character decode_utf8_at(std::string_view bytes, std::size_t offset);

}  // namespace velmora::base
