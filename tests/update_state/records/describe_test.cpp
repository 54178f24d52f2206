/*
 * Checks the helpers that turn values and names into error-message text. describe_unexpected names
 * a JSON value's kind and renders scalars. describe_float writes a double so that it reads back to
 * the same value. quote_text escapes characters that are not printable. expected_name_list joins
 * the allowed names. Every test is a table of inputs and exact expected strings compared with
 * EXPECT_EQ.
 */
#include "update_state/records/describe.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velmora::update_state {
namespace {

// Signed and unsigned integers are both named "integer". Floats always keep a ".0" or an exponent,
// so 100.0 cannot be mistaken for the integer 100. Strings are quoted, while sequences and maps
// are named without their contents.
TEST(DescribeUnexpected, EveryKind) {
  struct Row {
    base::JsonValue value;
    std::string text;
  };
  const std::vector<Row> rows = {
      {base::JsonValue(), "null"},
      {base::JsonValue(true), "boolean `true`"},
      {base::JsonValue(false), "boolean `false`"},
      {base::JsonValue(std::uint64_t{0}), "integer `0`"},
      {base::JsonValue(std::numeric_limits<std::uint64_t>::max()), "integer `18446744073709551615`"},
      {base::JsonValue(std::int64_t{-1}), "integer `-1`"},
      {base::JsonValue(std::numeric_limits<std::int64_t>::min()), "integer `-9223372036854775808`"},
      {base::JsonValue(1.0), "floating point `1.0`"},
      {base::JsonValue(-0.0), "floating point `-0.0`"},
      {base::JsonValue(100.0), "floating point `100.0`"},
      {base::JsonValue(1e20), "floating point `1e20`"},
      {base::JsonValue(1.5), "floating point `1.5`"},
      {base::JsonValue(-2.5e-7), "floating point `-2.5e-7`"},
      {base::JsonValue(0.1), "floating point `0.1`"},
      {base::JsonValue(18446744073709551616.0), "floating point `18446744073709551616.0`"},
      {base::JsonValue(1.7976931348623157e308), "floating point `1.7976931348623157e308`"},
      {base::JsonValue("x"), R"(string "x")"},
      {base::JsonValue(""), R"(string "")"},
      {base::JsonValue(base::JsonList{}), "sequence"},
      {base::JsonValue(base::JsonObject{}), "map"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(describe_unexpected(row.value), row.text);
  }
}

TEST(DescribeUnexpected, FloatsReadBackToTheSameValue) {
  // The inputs cover values that need many digits (0.1, 1/3), the smallest subnormal (5e-324) and
  // the smallest normal double. 9007199254740993.0 is above 2^53 and is stored as
  // 9007199254740992.
  for (double x : {0.1, 1.0 / 3.0, 123456.789, 5e-324, 2.2250738585072014e-308, 9007199254740993.0}) {
    const std::string text = describe_float(x);
    // A '.' or an 'e' must appear, so that the text never reads as an integer.
    EXPECT_TRUE(text.find('.') != std::string::npos || text.find('e') != std::string::npos) << text;
    // Exact equality after strtod shows that the written digits identify the same double.
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), x) << text;
  }
}

TEST(QuoteText, EscapesWhatIsNotPrintable) {
  struct Row {
    std::string text;
    std::string quoted;
  };
  const std::vector<Row> rows = {
      {"plain", R"("plain")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {std::string("a\0b", 3), R"("a\0b")"},
      {"\t\r\n", R"("\t\r\n")"},
      {"\x01\x1f", R"("\u{1}\u{1f}")"},
      {"\x7f", R"("\u{7f}")"},
      {"\xc2\x85", R"("\u{85}")"},        // a C1 control
      {"a b", R"("a b")"},                // the ASCII space stays
      {"\xc2\xa0", R"("\u{a0}")"},        // no-break space
      {"\xe2\x80\x8b", R"("\u{200b}")"},  // zero-width space (format)
      {"\xe2\x80\xa8", R"("\u{2028}")"},  // line separator
      {"\xef\xbb\xbf", R"("\u{feff}")"},  // byte-order mark
      {"e\xcc\x81", R"("e\u{301}")"},     // combining acute accent
      {"\xee\x80\x80", R"("\u{e000}")"},  // private use
      {"/\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"/\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"\xd0\xbf\xd1\x80\xd0\xb8", "\"\xd0\xbf\xd1\x80\xd0\xb8\""},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(quote_text(row.text), row.quoted) << row.quoted;
  }
}

// One name is just backquoted. Two are joined with "or". Three or more get a "one of" prefix and
// are separated by commas.
TEST(ExpectedNameList, OneTwoAndMany) {
  const std::vector<std::string_view> one = {"a"};
  const std::vector<std::string_view> two = {"pid", "created"};
  const std::vector<std::string_view> three = {"a", "b", "c"};
  EXPECT_EQ(expected_name_list(one), "`a`");
  EXPECT_EQ(expected_name_list(two), "`pid` or `created`");
  EXPECT_EQ(expected_name_list(three), "one of `a`, `b`, `c`");
}

}  // namespace
}  // namespace velmora::update_state
