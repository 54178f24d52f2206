/*
 * Fixes write_json's compact output for each kind in a golden table and checks that each golden
 * text reads back through the strict reader as the same value. Further tests cover key order, the
 * append_json_string and append_json pieces callers use to build records, and write–parse–write
 * stability of parsed documents.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"

namespace velmora::base {
namespace {

struct GoldenCase {
  const char* name;
  JsonValue value;
  std::string text;
};

class WriterGoldens : public testing::TestWithParam<GoldenCase> {};

TEST_P(WriterGoldens, CompactText) { EXPECT_EQ(write_json(GetParam().value), GetParam().text); }

TEST_P(WriterGoldens, ReadsBackAsTheSameValue) {
  const GoldenCase& c = GetParam();
  auto back = parse_strict_json(c.text, 1 << 20);
  ASSERT_TRUE(back.has_value()) << c.text << ": " << back.error();
  // Non-finite doubles are written as null, so only a null is expected back.
  if (c.value.is_double() && !std::isfinite(c.value.as_double())) {
    EXPECT_TRUE(back->is_null());  // JSON has no NaN or infinity
    return;
  }
  EXPECT_EQ(*back, c.value) << c.text;
  // Equality treats 0.0 and -0.0 alike, so the sign bit is checked as well.
  if (c.value.is_double()) {
    EXPECT_EQ(std::signbit(back->as_double()), std::signbit(c.value.as_double()));
  }
}

const GoldenCase kGoldens[] = {
    {"Null", nullptr, "null"},
    {"True", true, "true"},
    {"False", false, "false"},
    {"Zero", 0, "0"},
    {"U64Max", std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
    {"Negative", -42, "-42"},
    {"I64Min", std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
    {"FloatOne", 1.0, "1.0"},
    {"FloatHundred", 100.0, "100.0"},
    {"NegativeZero", -0.0, "-0.0"},
    {"Tenth", 0.1, "0.1"},
    {"BigFloat", 1e300, "1e+300"},
    {"SmallFloat", 1.5e-7, "1.5e-07"},
    {"LargeIntegralFloat", 18446744073709551616.0, "18446744073709551616.0"},
    {"MaxFloat", 1.7976931348623157e308, "1.7976931348623157e+308"},
    {"Subnormal", 5e-324, "5e-324"},
    {"NotANumber", std::nan(""), "null"},
    {"Infinity", std::numeric_limits<double>::infinity(), "null"},
    {"EmptyText", "", "\"\""},
    {"Escapes", std::string("\"\\\b\f\n\r\t\x01\x1f", 9), "\"\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\""},
    {"Nul", std::string("a\0b", 3), "\"a\\u0000b\""},
    {"KeptAsIs", "/\x7F\xC3\xA9\xF0\x9F\x98\x80", "\"/\x7F\xC3\xA9\xF0\x9F\x98\x80\""},
    {"EmptyList", JsonList{}, "[]"},
    {"EmptyObject", JsonObject{}, "{}"},
    {"List", JsonList{nullptr, true, 1, -1, 1.5, "x", JsonList{}, JsonObject{}}, "[null,true,1,-1,1.5,\"x\",[],{}]"},
    {"KeysBytewise", JsonObject{{"b", 1}, {"a", 2}, {"\xC3\xA9", 3}, {"A", 4}, {"ab", 5}, {"", 6}},
     "{\"\":6,\"A\":4,\"a\":2,\"ab\":5,\"b\":1,\"\xC3\xA9\":3}"},
    {"EscapedKey", JsonObject{{"q\"\n", JsonList{JsonObject{{"k", nullptr}}}}}, "{\"q\\\"\\n\":[{\"k\":null}]}"},
};

INSTANTIATE_TEST_SUITE_P(Table, WriterGoldens, testing::ValuesIn(kGoldens),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// Keys are written in sorted order whatever their order in the source text.
TEST(Writer, ReorderedObjectIsWrittenInKeyOrder) {
  auto v = parse_strict_json("{\"b\":1,\"a\":2}", 100);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(write_json(*v), "{\"a\":2,\"b\":1}");
}

// append_json_string and append_json only append to out, so the caller picks the field order (zeta
// before alpha), while a nested object is still written in key order.
TEST(Writer, RecordWritersChooseTheirFieldOrder) {
  std::string out = "{";
  append_json_string(out, "zeta");
  out += ':';
  append_json(out, JsonValue(JsonList{1.0, "t\tab"}));
  out += ',';
  append_json_string(out, "alpha");
  out += ':';
  append_json(out, JsonValue(JsonObject{{"y", 2}, {"x", 1}}));
  out += '}';
  EXPECT_EQ(out, "{\"zeta\":[1.0,\"t\\tab\"],\"alpha\":{\"x\":1,\"y\":2}}");
}

// Parsed documents written compactly read back equal, and writing again
// changes nothing.
class RoundTrip : public testing::TestWithParam<const char*> {};

// The first write may change the text (spacing, key order, number form); from then on writing must
// give the same text again.
TEST_P(RoundTrip, WriteParseWriteIsStable) {
  auto first = parse_strict_json(GetParam(), 1 << 20);
  ASSERT_TRUE(first.has_value()) << first.error();
  std::string text = write_json(*first);
  auto second = parse_strict_json(text, 1 << 20);
  ASSERT_TRUE(second.has_value()) << text << ": " << second.error();
  EXPECT_EQ(*second, *first) << text;
  EXPECT_EQ(write_json(*second), text);
}

// Rows mix escapes, key reordering, the extremes of each number kind and doubles near the edges of
// their range.
INSTANTIATE_TEST_SUITE_P(Table, RoundTrip,
                         testing::Values("{\"z\": [1, -1, 1.0, -0, 1e2, 0.30000000000000004, 123456789.125],"
                                         " \"a\": {\"\\u0000\\u001f\\\\\": \"\\ud83d\\ude00/\"}}",
                                         "[18446744073709551615, -9223372036854775808, 18446744073709551616,"
                                         " 2.2250738585072014e-308, 4.9e-324, 1.7976931348623157e308]",
                                         "[\"\\u007f\\u0080\\u00ff\", \"\xE2\x82\xAC\", true, false, null, [], {}]",
                                         "[1e-7, 1e21, 1e22, 123e-20, 0.5, 3.0e0]"));

}  // namespace
}  // namespace velmora::base
