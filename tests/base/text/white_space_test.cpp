#include "base/text/white_space.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmora::base {
namespace {

TEST(TrimUnicodeWhitespace, BothEndsOnly) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {" \t\r\n\v\f a b \n", "a b"},
      {"\xC2\x85\xC2\xA0x\xE2\x80\x89\xE3\x80\x80", "x"},  // NEL, NBSP, thin space, ideographic
      {"\xE2\x80\x8B"
       "x",
       "\xE2\x80\x8B"
       "x"},  // zero-width space is not white space
      {"   ", ""},
      {"", ""},
      // Bytes that are not UTF-8 are no white space, and nothing is read
      // past them.
      {"\xC3", "\xC3"},
      {" \xE2\x80", "\xE2\x80"},
      {"x \x80", "x \x80"},
      {"\xF0 ", "\xF0"},
  };
  for (auto& c : cases) EXPECT_EQ(trim_unicode_whitespace(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace velmora::base
