/*
 * Tests the strict base64 decoder against a table of accepted texts and exact error messages, and
 * tests the encoder against known vectors and a round trip over many lengths. Canonical means
 * three things: padding is required, the unused low bits of the last symbol must be zero, and the
 * reported error names one offending byte with its decimal value and its offset.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/encoding/base64.hpp"

namespace velmora::base {
namespace {

struct DecodeCase {
  std::string text;
  bool accepted;
  // When accepted is true, result holds the decoded bytes; otherwise it holds the exact error
  // text.
  std::string result;  // the bytes, or the error text
};

class DecodeCanonical : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeCanonical, BytesOrFirstFailure) {
  const DecodeCase& c = GetParam();
  auto r = decode_canonical_base64(c.text);
  if (c.accepted) {
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
    EXPECT_EQ(*r, c.result);
  } else {
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.result) << c.text;
  }
}

// Errors give the byte in decimal: 10 is a line feed, 32 a space, 61 '='. In "QR==", Q is 16 and R
// is 17. The decoded byte is 16<<2 | 17>>4 = 65 ('A'), but 17 & 0xF = 1 leaves a set unused bit,
// so it fails at offset 1, where 82 is 'R'. "QQ==" has 16 & 0xF = 0 and decodes to "A". In "QUJ=",
// J is 9 and 9 & 3 = 1, so it fails. A length of 4n+1 is a length error, while 4n+2 or 4n+3
// without '=' is a padding error.
INSTANTIATE_TEST_SUITE_P(
    Table, DecodeCanonical,
    testing::Values(DecodeCase{"", true, ""}, DecodeCase{"QQ==", true, "A"}, DecodeCase{"QUI=", true, "AB"},
                    DecodeCase{"QUJD", true, "ABC"}, DecodeCase{"Zm9vYmFy", true, "foobar"},
                    DecodeCase{"AAAA", true, std::string(3, '\0')}, DecodeCase{"/w==", true, "\xFF"},
                    DecodeCase{"+/+/", true, "\xFB\xFF\xBF"},
                    // padding missing or wrong
                    DecodeCase{"QQ", false, "Invalid padding"}, DecodeCase{"QQ=", false, "Invalid padding"},
                    DecodeCase{"QUI", false, "Invalid padding"}, DecodeCase{"QUJDQQ", false, "Invalid padding"},
                    // unused bits of the last symbol
                    DecodeCase{"QR==", false, "Invalid last symbol 82, offset 1."},
                    DecodeCase{"QUJ=", false, "Invalid last symbol 74, offset 2."},
                    DecodeCase{"/x==", false, "Invalid last symbol 120, offset 1."},
                    DecodeCase{"QUJDQR==", false, "Invalid last symbol 82, offset 5."},
                    // one symbol after the last group
                    DecodeCase{"Q", false, "Invalid input length: 1"},
                    DecodeCase{"QUJDQ", false, "Invalid input length: 5"},
                    // bytes outside the alphabet and misplaced padding
                    DecodeCase{"QUJD\n", false, "Invalid symbol 10, offset 4."},
                    DecodeCase{"QU\nJ", false, "Invalid symbol 10, offset 2."},
                    DecodeCase{"Q Q=", false, "Invalid symbol 32, offset 1."},
                    DecodeCase{"QUJD-_==", false, "Invalid symbol 45, offset 4."},
                    DecodeCase{"QU*DQUJD", false, "Invalid symbol 42, offset 2."},
                    DecodeCase{"QUJD\xC3\xA9==", false, "Invalid symbol 195, offset 4."},
                    DecodeCase{"=QQQ", false, "Invalid symbol 61, offset 0."},
                    DecodeCase{"Q===", false, "Invalid symbol 61, offset 1."},
                    DecodeCase{"QQ=A", false, "Invalid symbol 61, offset 2."},
                    DecodeCase{"QQ==QUJD", false, "Invalid symbol 61, offset 2."},
                    DecodeCase{"QUJD====", false, "Invalid symbol 61, offset 4."},
                    DecodeCase{"QUJD=", false, "Invalid symbol 61, offset 4."},
                    DecodeCase{"QQ===", false, "Invalid symbol 61, offset 2."},
                    // a bad byte at the very end of a text one symbol too long is found
                    // before anything earlier
                    DecodeCase{"Q*JDQUJD!", false, "Invalid symbol 33, offset 8."}));

// One trailing byte encodes to two symbols and "==", two bytes to three symbols and "=", three
// bytes to four symbols with no padding.
TEST(EncodeBase64, StandardVectors) {
  const std::pair<std::string, std::string> vectors[] = {{"", ""},
                                                         {"f", "Zg=="},
                                                         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},
                                                         {"foob", "Zm9vYg=="},
                                                         {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"},
                                                         {"\xFB\xFF\xBF", "+/+/"}};
  // The last vector uses the '+' and '/' symbols of the standard alphabet.
  for (const auto& [bytes, text] : vectors) EXPECT_EQ(encode_base64(bytes), text) << text;
}

TEST(EncodeBase64, EveryByteValueRoundTrips) {
  for (std::size_t length = 0; length < 300; ++length) {
    std::string bytes;
    // 37 is odd, so i * 37 runs through all 256 residues as i goes from 0 to 255. Every length
    // from 256 up therefore holds every byte value. For length 2 the bytes are 2 and 39.
    for (std::size_t i = 0; i < length; ++i) bytes += static_cast<char>((i * 37 + length) & 0xFF);
    std::string text = encode_base64(bytes);
    // Padding always fills the last group, so the text length is a multiple of four.
    EXPECT_EQ(text.size() % 4, 0u);
    auto back = decode_canonical_base64(text);
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error();
    EXPECT_EQ(*back, bytes);
  }
}

}  // namespace
}  // namespace velmora::base
