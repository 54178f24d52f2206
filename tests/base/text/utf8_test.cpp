#include "base/text/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmora::base {
namespace {

TEST(Utf8Lossy, OneReplacementPerMaximalIllFormedSubpart) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain \xC3\xA9 \xF0\x9F\x98\x80", "plain \xC3\xA9 \xF0\x9F\x98\x80"},
      {"\xFF", r},
      {"\xC0\xAF", r + r},          // overlong lead bytes are never valid
      {"\xE0\x80\x80", r + r + r},  // E0 needs A0..BF next
      {"\xED\xA0\x80", r + r + r},  // surrogates
      {"\xE2\x82", r},              // truncated at the end: one
      {"\xE2\x82"
       "A",
       r + "A"},
      {"\xF0\x9F\x98", r},
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\x80\x80", r + r},
  };
  for (auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

// Each input ends right after the bytes under test, so a decoder that reads
// one byte too far is caught by the sanitizers and by the lengths.
TEST(DecodeUtf8At, StaysInsideItsInput) {
  struct Case {
    std::string in;
    std::size_t offset;
    char32_t scalar;
    std::size_t length;
  } cases[] = {
      {"A", 0, U'A', 1},
      {"\xC3\xA9", 0, U'\u00E9', 2},
      {"\xE3\x80\x80", 0, U'\u3000', 3},
      {"\xF0\x9F\x98\x80", 0, U'\U0001F600', 4},
      {"\xC3", 0, U'\uFFFD', 1},          // a lone lead byte at the end
      {"x\xE2\x80", 1, U'\uFFFD', 2},     // truncated three-byte sequence
      {"\xF0\x9F\x98", 0, U'\uFFFD', 3},  // truncated four-byte sequence
      {"\xC3"
       "A",
       0, U'\uFFFD', 1},
      {"\xED\xA0\x80", 0, U'\uFFFD', 1},  // surrogate
      {"\x80", 0, U'\uFFFD', 1},
      {"ab", 2, U'\uFFFD', 0},  // at the end
  };
  for (auto& c : cases) {
    const std::string bytes = c.in;  // its own allocation, no slack after it
    const auto character = decode_utf8_at(bytes, c.offset);
    EXPECT_EQ(character.scalar, c.scalar) << c.in;
    EXPECT_EQ(character.length, c.length) << c.in;
  }
}

}  // namespace
}  // namespace velmora::base
