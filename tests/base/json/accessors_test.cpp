/*
 * Tests the JSON field accessors on documents read by the strict reader. One accessor takes a
 * member as a value, and the others require a string, a bounded unsigned integer, a SHA-256 hex
 * text or a transaction id. Each table pairs an input with its accepted value or with failure, and
 * checks failure texts exactly. Two tests also show that the accessors hand back references or
 * views into the parsed value, not copies.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/json/accessors.hpp"
#include "base/json/reader.hpp"

namespace velmora::base {
namespace {

JsonValue doc(std::string_view text) {
  // 1 << 16 is passed as the reader's second argument. A parse failure is recorded but does not
  // stop the test, which carries on with a default value.
  auto v = parse_strict_json(text, 1 << 16);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : JsonValue();
}

// A member as a value: present members as they are (null included), and
// null for a missing member or a value that is no object.
TEST(MemberOrNull, MemberOrNullValue) {
  const struct {
    const char* json;
    const char* key;
    const char* expected;
  } cases[] = {
      {R"({"a":{"b":[1]}})", "a", R"({"b":[1]})"},
      {R"({"a":"text"})", "a", R"("text")"},
      {R"({"a":null})", "a", "null"},
      {R"({"a":1})", "b", "null"},
      {R"([{"a":1}])", "a", "null"},
      {R"("a")", "a", "null"},
  };
  // The expected text is parsed too, so values are compared, not their spelling.
  for (const auto& c : cases) EXPECT_EQ(member_or_null(doc(c.json), c.key), doc(c.expected)) << c.json;
  const JsonValue object = doc(R"({"a":[2]})");
  // member_or_null returns a reference, and its address is the one find() gives for the same
  // member.
  EXPECT_EQ(&member_or_null(object, "a"), object.find("a")) << "a present member is not copied";
}

struct StringFieldCase {
  const char* json;
  const char* key;
  const char* expected;  // nullptr: fails
};

class RequireStringField : public testing::TestWithParam<StringFieldCase> {};

TEST_P(RequireStringField, TextOrMissingString) {
  const StringFieldCase& c = GetParam();
  JsonValue v = doc(c.json);
  auto r = require_string_field(v, c.key);
  if (c.expected != nullptr) {
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, c.expected);
  } else {
    ASSERT_FALSE(r.has_value());
    // Every kind of failure gives the same text, naming the key.
    EXPECT_EQ(r.error(), std::string("Missing string: ") + c.key);
  }
}

// Null, numbers and lists fail like a missing member. Keys match case-sensitively ("Name" is not
// "name"). A root that is a list or a string fails. The empty string is accepted, and so are keys
// with spaces.
INSTANTIATE_TEST_SUITE_P(
    Table, RequireStringField,
    testing::Values(StringFieldCase{"{\"name\":\"v\"}", "name", "v"}, StringFieldCase{"{\"name\":\"\"}", "name", ""},
                    StringFieldCase{"{\"name\":null}", "name", nullptr},
                    StringFieldCase{"{\"name\":5}", "name", nullptr},
                    StringFieldCase{"{\"name\":[\"v\"]}", "name", nullptr},
                    StringFieldCase{"{\"Name\":\"v\"}", "name", nullptr}, StringFieldCase{"{}", "name", nullptr},
                    StringFieldCase{"[\"name\"]", "name", nullptr}, StringFieldCase{"\"name\"", "name", nullptr},
                    StringFieldCase{"{\"a b\":\"v\"}", "a b", "v"}));

TEST(RequireStringField, ViewsIntoTheValue) {
  JsonValue v = doc("{\"k\":\"text\"}");
  auto r = require_string_field(v, "k");
  ASSERT_TRUE(r.has_value());
  // The result views the stored string, sharing its bytes, so it must not outlive v.
  EXPECT_EQ(r->data(), v.find("k")->as_string().data());
}

struct U64FieldCase {
  const char* json;
  std::uint64_t maximum;
  bool zero_allowed;
  bool accepted;
  std::uint64_t value;
};

class RequireU64Field : public testing::TestWithParam<U64FieldCase> {};

TEST_P(RequireU64Field, UnsignedWithinBounds) {
  const U64FieldCase& c = GetParam();
  JsonValue v = doc(c.json);
  auto r = require_u64_field(v, "size", c.maximum, c.zero_allowed);
  if (c.accepted) {
    ASSERT_TRUE(r.has_value()) << c.json << ": " << r.error();
    EXPECT_EQ(*r, c.value);
  } else {
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_EQ(r.error(), "Invalid number: size");
  }
}

// 2^53 - 1 = 9007199254740991 is the largest integer a double holds exactly, and 9007199254740992
// is refused against this bound.
constexpr std::uint64_t kMax53 = (std::uint64_t{1} << 53) - 1;

// Only plain non-negative integer literals are read. -1, -0, 1.0, 1e2 and the string "5" all fail,
// even where the value is a whole number. Zero fails unless zero_allowed is set. With UINT64_MAX
// as the bound the full 64-bit range reads. A missing field or a root that is a list gives the
// same text.
INSTANTIATE_TEST_SUITE_P(
    Table, RequireU64Field,
    testing::Values(
        U64FieldCase{"{\"size\":9007199254740991}", kMax53, false, true, kMax53},
        U64FieldCase{"{\"size\":9007199254740992}", kMax53, false, false, 0},
        U64FieldCase{"{\"size\":1}", kMax53, false, true, 1}, U64FieldCase{"{\"size\":0}", kMax53, false, false, 0},
        U64FieldCase{"{\"size\":0}", kMax53, true, true, 0},
        U64FieldCase{"{\"size\":18446744073709551615}", UINT64_MAX, true, true, UINT64_MAX},
        U64FieldCase{"{\"size\":-1}", kMax53, true, false, 0}, U64FieldCase{"{\"size\":1.0}", kMax53, true, false, 0},
        U64FieldCase{"{\"size\":1e2}", kMax53, true, false, 0}, U64FieldCase{"{\"size\":-0}", kMax53, true, false, 0},
        U64FieldCase{"{\"size\":\"5\"}", kMax53, true, false, 0},
        U64FieldCase{"{\"size\":null}", kMax53, true, false, 0}, U64FieldCase{"{\"other\":5}", kMax53, true, false, 0},
        U64FieldCase{"[5]", kMax53, true, false, 0}));

struct HexCase {
  std::string text;
  bool accepted;
};

class RequireSha256Hex : public testing::TestWithParam<HexCase> {};

// On success the accepted text itself comes back.
TEST_P(RequireSha256Hex, SixtyFourLowercaseHexDigits) {
  const HexCase& c = GetParam();
  auto r = require_sha256_hex(c.text);
  if (c.accepted) {
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, c.text);
  } else {
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), "Invalid SHA256");
  }
}

// Exactly 64 characters, lowercase hex only: uppercase, 63 or 65 characters, a 'g', a trailing
// blank and the empty text all fail.
INSTANTIATE_TEST_SUITE_P(
    Table, RequireSha256Hex,
    testing::Values(HexCase{std::string(64, 'a'), true},
                    HexCase{"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", true},
                    HexCase{std::string(64, 'A'), false}, HexCase{std::string(63, 'a'), false},
                    HexCase{std::string(65, 'a'), false}, HexCase{std::string(63, 'a') + "g", false},
                    HexCase{std::string(63, 'a') + " ", false}, HexCase{"", false}));

struct IdCase {
  const char* text;
  bool valid;
};

class TransactionId : public testing::TestWithParam<IdCase> {};

// The form is 8-4-4-4-12 lowercase hex digits joined by hyphens.
TEST_P(TransactionId, LowercaseHyphenatedForm) {
  EXPECT_EQ(is_transaction_id(GetParam().text), GetParam().valid) << GetParam().text;
}

// The third case has 'f' and 'c' where version and variant digits would sit, so those digits are
// not checked. Braces, uppercase, an underscore, missing hyphens and misplaced hyphens are
// refused.
INSTANTIATE_TEST_SUITE_P(Table, TransactionId,
                         testing::Values(IdCase{"00000000-0000-0000-0000-000000000000", true},
                                         IdCase{"0123abcd-ef01-2345-6789-abcdef012345", true},
                                         IdCase{"0123abcd-ef01-f345-c789-abcdef012345", true},
                                         IdCase{"0000000A-0000-0000-0000-000000000000", false},
                                         IdCase{"{00000000-0000-0000-0000-000000000000}", false},
                                         IdCase{"0000000-00000-0000-0000-000000000000", false},
                                         IdCase{"00000000-0000-0000-0000-00000000000", false},
                                         IdCase{"00000000-0000-0000-0000-0000000000000", false},
                                         IdCase{"00000000000000000000000000000000", false},
                                         IdCase{"00000000-0000-0000-0000_000000000000", false},
                                         IdCase{"0000000g-0000-0000-0000-000000000000", false}, IdCase{"", false}));

}  // namespace
}  // namespace velmora::base
