#include <gtest/gtest.h>

#include <string>

#include "base/json/reader.hpp"

namespace velmora::base {
namespace {

// `inner` inside `levels` lists.
std::string nested(std::size_t levels, const std::string& inner) {
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

// The depth rule judges a document that is otherwise well formed: any other
// fault of a too deep document is the one reported, wherever it stands.
TEST(DepthRule, OtherFaultsComeFirst) {
  const struct {
    std::string doc;
    const char* error_start;
  } cases[] = {
      {nested(65, "1") + " x", "trailing characters at line 1 column "},
      {nested(65, "1") + "]", "trailing characters at line 1 column "},
      {"[" + nested(65, "1") + ",]", "trailing comma at line 1 column "},
      {"{\"a\":" + nested(65, "1") + ",\"a\":1}", "Duplicate JSON key at line 1 column "},
      {nested(66, "\"\\q\""), "invalid escape at line 1 column "},
      {nested(65, "1") + nested(1, ""), "trailing characters at line 1 column "},
  };
  for (const auto& c : cases) {
    auto strict = parse_strict_json(c.doc, 1 << 20);
    ASSERT_FALSE(strict.has_value()) << c.doc;
    EXPECT_TRUE(strict.error().starts_with(c.error_start)) << c.doc << ": " << strict.error();
  }
}

// The rule's edge: 64 levels below the root are read, 65 are refused, and
// documents that nest lists and objects within it read as ever.
TEST(DepthRule, SixtyFourLevelsAreReadAndSixtyFiveRefused) {
  EXPECT_EQ(parse_strict_json(nested(65, "1"), 1 << 20).error(), "JSON depth limit");
  auto shallow = parse_strict_json(nested(64, "1"), 1 << 20);
  ASSERT_TRUE(shallow.has_value()) << shallow.error();
  auto plain = parse_strict_json("[[1],{\"a\":[2]}]", 1 << 20);
  ASSERT_TRUE(plain.has_value()) << plain.error();
}

}  // namespace
}  // namespace velmora::base
