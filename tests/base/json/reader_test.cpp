/*
 * Tests the two readers: parse_strict_json, which checks a size limit first and rejects values
 * more than 64 levels below the root, and parse_json, which has no size limit, keeps the last of
 * repeated keys and fails at 128 nested lists. Table-driven suites fix which JSON kind each number
 * literal becomes, how parsed values compare, how strings unescape into UTF-8 bytes and where the
 * depth limit falls. Single tests cover whitespace, key order and the exact error texts. parse_ok
 * wraps the strict reader with the shared limit for documents that must parse.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "base/json/reader.hpp"

namespace velmora::base {
namespace {

// Large enough that no document checked against it trips the size limit.
constexpr std::size_t kLimit = 1 << 20;

// Records a failure with the reader's error text but still returns a value, a default (null)
// JsonValue, so the calling test can go on.
JsonValue parse_ok(std::string_view text) {
  auto result = parse_strict_json(text, kLimit);
  EXPECT_TRUE(result.has_value()) << text << ": " << (result ? "" : result.error());
  return result ? *result : JsonValue();
}

// ---- number kinds ----

enum class Kind { u64, i64, f64 };

struct NumberCase {
  const char* literal;
  Kind kind;
  double value;  // compared in the kind's own type
};

class NumberKinds : public testing::TestWithParam<NumberCase> {};

// Each accessor is read only after the matching is_ check asserts, so a wrong kind stops the test
// instead of reaching an accessor of another kind.
TEST_P(NumberKinds, LiteralDecidesKindAndValue) {
  const NumberCase& c = GetParam();
  JsonValue v = parse_ok(c.literal);
  switch (c.kind) {
    case Kind::u64:
      ASSERT_TRUE(v.is_u64()) << c.literal;
      EXPECT_EQ(v.as_u64(), static_cast<std::uint64_t>(c.value)) << c.literal;
      break;
    case Kind::i64:
      ASSERT_TRUE(v.is_i64()) << c.literal;
      EXPECT_EQ(v.as_i64(), static_cast<std::int64_t>(c.value)) << c.literal;
      break;
    case Kind::f64:
      ASSERT_TRUE(v.is_double()) << c.literal;
      EXPECT_EQ(v.as_double(), c.value) << c.literal;
      // Equality alone treats 0.0 and -0.0 as equal, so the sign bit is compared separately; this
      // is what tells "-0" from "0.0".
      EXPECT_EQ(std::signbit(v.as_double()), std::signbit(c.value)) << c.literal;
      break;
  }
}

// Non-negative integers read as u64 and negative ones as i64 while they fit; one past either range
// (-9223372036854775809, 18446744073709551616) reads as a double, as does any literal with a
// fraction or exponent and "-0", which keeps its negative sign. Names come from the row index
// because literals such as "-1" or "1e+2" hold characters a test name may not.
INSTANTIATE_TEST_SUITE_P(Table, NumberKinds,
                         testing::Values(NumberCase{"0", Kind::u64, 0}, NumberCase{"7", Kind::u64, 7},
                                         NumberCase{"-1", Kind::i64, -1},
                                         NumberCase{"-9223372036854775808", Kind::i64, -9223372036854775808.0},
                                         NumberCase{"-9223372036854775809", Kind::f64, -9223372036854775809.0},
                                         NumberCase{"18446744073709551616", Kind::f64, 18446744073709551616.0},
                                         NumberCase{"-18446744073709551616", Kind::f64, -18446744073709551616.0},
                                         NumberCase{"123456789012345678901234567890", Kind::f64, 1.2345678901234568e29},
                                         NumberCase{"-0", Kind::f64, -0.0}, NumberCase{"-0.0", Kind::f64, -0.0},
                                         NumberCase{"0.0", Kind::f64, 0.0}, NumberCase{"1.0", Kind::f64, 1.0},
                                         NumberCase{"1e2", Kind::f64, 100.0}, NumberCase{"1E2", Kind::f64, 100.0},
                                         NumberCase{"1e+2", Kind::f64, 100.0}, NumberCase{"25e-1", Kind::f64, 2.5},
                                         NumberCase{"0.1", Kind::f64, 0.1}, NumberCase{"-2.5e-3", Kind::f64, -0.0025},
                                         NumberCase{"1.7976931348623157e308", Kind::f64, 1.7976931348623157e308},
                                         NumberCase{"5e-324", Kind::f64, 5e-324},
                                         // Underflow reads as zero with the literal's sign.
                                         NumberCase{"1e-400", Kind::f64, 0.0}, NumberCase{"-1e-400", Kind::f64, -0.0},
                                         NumberCase{"0e999999999999999999", Kind::f64, 0.0},
                                         NumberCase{"0.000e400", Kind::f64, 0.0},
                                         NumberCase{"1e-99999999999999999999", Kind::f64, 0.0}),
                         [](const auto& case_info) { return "Case" + std::to_string(case_info.index); });

// 9007199254740993 is 2^53 + 1, which no double can hold, so getting it back exactly shows integer
// literals are not read through a double.
TEST(NumberKinds, UnsignedExtremesAreExact) {
  EXPECT_EQ(parse_ok("18446744073709551615"), JsonValue(std::uint64_t{18446744073709551615u}));
  EXPECT_EQ(parse_ok("9007199254740993"), JsonValue(std::uint64_t{9007199254740993u}));
  EXPECT_EQ(parse_ok("-9223372036854775808"), JsonValue(std::numeric_limits<std::int64_t>::min()));
}

// ---- equality is by kind ----

struct EqualityCase {
  const char* a;
  const char* b;
  bool equal;
};

class EqualityByKind : public testing::TestWithParam<EqualityCase> {};

// Equality compares kind before value: a u64, an i64 and a double of the same number differ,
// objects match whatever their member order, lists only in order, and strings after unescaping.
TEST_P(EqualityByKind, ComparesKindThenValue) {
  const EqualityCase& c = GetParam();
  EXPECT_EQ(parse_ok(c.a) == parse_ok(c.b), c.equal) << c.a << " vs " << c.b;
}

// For example "1" (u64) differs from "1.0" (double) while "1.0" equals "1e0"; "0" is a u64 and
// "-0" a double, so they differ, but "-0" equals "-0.0".
INSTANTIATE_TEST_SUITE_P(Table, EqualityByKind,
                         testing::Values(EqualityCase{"1", "1.0", false}, EqualityCase{"1.0", "1e0", true},
                                         EqualityCase{"0", "-0", false}, EqualityCase{"-0", "-0.0", true},
                                         EqualityCase{"100", "1e2", false}, EqualityCase{"\"1\"", "1", false},
                                         EqualityCase{"null", "false", false}, EqualityCase{"[]", "{}", false},
                                         EqualityCase{"{\"b\":1,\"a\":[2]}", "{\"a\":[2],\"b\":1}", true},
                                         EqualityCase{"{\"a\":1}", "{\"a\":1.0}", false},
                                         EqualityCase{"[1,2]", "[2,1]", false},
                                         EqualityCase{"\"\\u0041\"", "\"A\"", true}));

// Values built from C++ literals take the kinds parsed ones do: 5 equals parsed "5", -5 equals
// parsed "-5", and 5.0 is a double, so it differs.
TEST(EqualityByKind, ValuesBuiltInCodeEqualParsedOnes) {
  EXPECT_EQ(parse_ok("5"), JsonValue(5));
  EXPECT_EQ(parse_ok("-5"), JsonValue(-5));
  EXPECT_NE(parse_ok("5"), JsonValue(5.0));
  EXPECT_EQ(parse_ok("{\"k\":[true,null,\"x\"]}"), JsonValue(JsonObject{{"k", JsonList{true, nullptr, "x"}}}));
}

// ---- texts ----

struct TextCase {
  const char* json;
  std::string text;
};

class Texts : public testing::TestWithParam<TextCase> {};

TEST_P(Texts, Unescaped) {
  JsonValue v = parse_ok(GetParam().json);
  ASSERT_TRUE(v.is_string());
  EXPECT_EQ(v.as_string(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Table, Texts,
                         testing::Values(TextCase{"\"\"", ""},
                                         TextCase{"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\/\b\f\n\r\t"},
                                         TextCase{"\"\\u0041\\u00e9\\u00E9\"", "A\xC3\xA9\xC3\xA9"},
                                         TextCase{"\"\\u0000\"", std::string("\0", 1)},
                                         TextCase{"\"\\u20AC\"", "\xE2\x82\xAC"},
                                         TextCase{"\"\\uD83D\\uDE00\"", "\xF0\x9F\x98\x80"},
                                         TextCase{"\"\\udbff\\udfff\"", "\xF4\x8F\xBF\xBF"},
                                         TextCase{"\"h\xC3\xA9llo \xF0\x9F\x98\x80\"", "h\xC3\xA9llo \xF0\x9F\x98\x80"},
                                         TextCase{"\"\x7F\"", "\x7F"},
                                         TextCase{"\"a\\u00e9b\xC3\xA9\"",
                                                  "a\xC3\xA9"
                                                  "b\xC3\xA9"}));

// ---- documents ----

TEST(StrictReader, AcceptsWhitespaceAroundEveryToken) {
  // Space, tab, carriage return and line feed are accepted before the root, after it and between
  // every pair of tokens.
  JsonValue v = parse_ok(" \t\r\n{ \"a\" : [ 1 , true , null ] , \"b\" : { } } \r\n\t ");
  EXPECT_EQ(v, JsonValue(JsonObject{{"a", JsonList{1, true, nullptr}}, {"b", JsonObject{}}}));
}

TEST(StrictReader, KeysComeOutInBytewiseOrder) {
  JsonValue v = parse_ok("{\"a\":1,\"A\":2,\"\xC3\xA9\":3,\"ab\":4,\"\":5}");
  std::string order;
  // Iteration follows raw byte values: "" comes first, "A" (0x41) before "a" (0x61), "a" before
  // its extension "ab", and the two-byte key starting 0xC3 last.
  for (const auto& [key, value] : v.as_object()) order += "[" + key + "]";
  EXPECT_EQ(order, "[][A][a][ab][\xC3\xA9]");
}

// Keys are only compared within their own object, so the two inner "a" keys clash neither with
// each other nor with the outer ones.
TEST(StrictReader, SameKeyInDifferentObjectsIsAllowed) {
  EXPECT_TRUE(parse_strict_json("{\"a\":{\"a\":1},\"b\":{\"a\":2}}", kLimit).has_value());
}

// A document exactly as long as the limit passes; one byte over fails with the size error before
// any byte is parsed.
TEST(StrictReader, SizeLimitComesFirstAndIsInclusive) {
  const std::string doc = "[1, 2]";
  EXPECT_TRUE(parse_strict_json(doc, doc.size()).has_value());
  auto over = parse_strict_json(doc, doc.size() - 1);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "JSON size limit");
  // Oversized garbage is not looked at.
  EXPECT_EQ(parse_strict_json("\xFF\xFF\xFF", 2).error(), "JSON size limit");
  // An empty text passes a zero limit and then fails as a parse error, at column 0 because no
  // character was read.
  EXPECT_EQ(parse_strict_json("", 0).error(), "EOF while parsing a value at line 1 column 0");
}

// Wraps inner in depth nested lists; the outermost list is the root.
std::string lists(std::size_t depth, std::string_view inner) {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// Wraps inner in depth nested objects, each holding the next under the key "k".
std::string objects(std::size_t depth, std::string_view inner) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += "{\"k\":";
  s += inner;
  s += std::string(depth, '}');
  return s;
}

struct DepthCase {
  const char* name;
  std::string doc;
  bool accepted;
};

class Depth : public testing::TestWithParam<DepthCase> {};

// A value's level is the number of containers around it, the root being at 0: in lists(64, "1")
// the number sits at 64 and passes, and in lists(65, "") the innermost empty list also sits at 64.
// Every case also parses with parse_json, since even Deep127 stays within its 127-list allowance.
TEST_P(Depth, SixtyFourLevelsBelowTheRoot) {
  const DepthCase& c = GetParam();
  auto strict = parse_strict_json(c.doc, kLimit);
  if (c.accepted) {
    EXPECT_TRUE(strict.has_value()) << strict.error();
  } else {
    ASSERT_FALSE(strict.has_value());
    EXPECT_EQ(strict.error(), "JSON depth limit");
  }
  // The ordinary reader has no depth rule.
  EXPECT_TRUE(parse_json(c.doc).has_value());
}

// The last row shows the check reaches past earlier members: only the value under "z" is too deep.
INSTANTIATE_TEST_SUITE_P(
    Table, Depth,
    testing::Values(DepthCase{"NumberAt64", lists(64, "1"), true}, DepthCase{"NumberAt65", lists(65, "1"), false},
                    DepthCase{"EmptyListAt64", lists(65, ""), true}, DepthCase{"EmptyListAt65", lists(66, ""), false},
                    DepthCase{"ObjectsNumberAt64", objects(64, "1"), true},
                    DepthCase{"ObjectsNumberAt65", objects(65, "1"), false},
                    DepthCase{"EmptyObjectAt64", objects(64, "{}"), true}, DepthCase{"Deep127", lists(127, ""), false},
                    DepthCase{"DeepOnlyInLaterMember", "{\"a\":1,\"z\":" + lists(65, "1") + "}", false}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// json_depth_ok takes the level of the value passed in: a leaf passes at 64 and fails at 65, an
// empty list passes at 64, but any element or member of a container at 64 would sit at 65 and
// fails.
TEST(Depth, LevelArgumentCountsFromTheValue) {
  EXPECT_TRUE(json_depth_ok(JsonValue(1), 64));
  EXPECT_FALSE(json_depth_ok(JsonValue(1), 65));
  EXPECT_TRUE(json_depth_ok(JsonValue(JsonList{}), 64));
  EXPECT_FALSE(json_depth_ok(JsonValue(JsonList{1}), 64));
  EXPECT_FALSE(json_depth_ok(JsonValue(JsonObject{{"a", JsonObject{}}}), 64));
}

// ---- the ordinary reader ----

TEST(OrdinaryReader, RepeatedKeyKeepsItsLastValue) {
  // The second "a" replaces the first even though its kind differs, and the object keeps just the
  // keys a and b.
  auto v = parse_json("{\"a\":1,\"b\":0,\"a\":{\"x\":[2]}}");
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(*v, JsonValue(JsonObject{{"a", JsonObject{{"x", JsonList{2}}}}, {"b", 0}}));
}

TEST(OrdinaryReader, HasNoSizeLimitButKeepsTheNestingAllowance) {
  // Over 2 MiB, twice kLimit, yet it parses. Then 127 nested lists parse and 128 fail, the column
  // being that of the 128th bracket.
  std::string big = "[" + std::string(1 << 20, ' ') + "\"" + std::string(1 << 20, 'x') + "\"]";
  EXPECT_TRUE(parse_json(big).has_value());
  EXPECT_TRUE(parse_json(lists(127, "")).has_value());
  EXPECT_EQ(parse_json(lists(128, "")).error(), "recursion limit exceeded at line 1 column 128");
}

}  // namespace
}  // namespace velmora::base
