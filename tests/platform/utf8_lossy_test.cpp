#include "platform/utf8_lossy.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmora::platform {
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

}  // namespace
}  // namespace velmora::platform
