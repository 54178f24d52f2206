/*
 * Checks JsonValue's own behaviour apart from reading: equality by kind, assignment where the
 * source lies inside the target, deep copies, the null a move leaves behind, parts that outlive
 * their document, and std::bad_variant_access from accessors of another kind. Documents come from
 * the strict reader through parse_ok, and results are compared through write_json's compact text.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"

namespace velmora::base {
namespace {

// Far above any text of these cases.
constexpr std::size_t kTextLimit = 1 << 20;

// Moves the parsed value out; on failure it records the text and returns a null value.
JsonValue parse_ok(std::string_view text) {
  auto parsed = parse_strict_json(text, kTextLimit);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? std::move(*parsed) : JsonValue();
}

struct EqualityCase {
  const char* name;
  JsonValue a;
  JsonValue b;
  bool equal;
};

class Equality : public testing::TestWithParam<EqualityCase> {};

// Both orders are checked, so equality must also be symmetric.
TEST_P(Equality, KindByKind) {
  const EqualityCase& c = GetParam();
  EXPECT_EQ(c.a == c.b, c.equal);
  EXPECT_EQ(c.b == c.a, c.equal);
}

const EqualityCase kEqualityCases[] = {
    {"NullNull", JsonValue(), nullptr, true},
    {"NullFalse", JsonValue(), false, false},
    {"FalseZero", false, 0, false},
    {"UnsignedFloat", 1, 1.0, false},
    {"UnsignedText", 1, "1", false},
    {"NonNegativeSignedIsUnsigned", JsonValue(std::int64_t{7}), JsonValue(std::uint64_t{7}), true},
    {"NegativeNegative", -3, JsonValue(std::int64_t{-3}), true},
    {"NegativeOther", -3, -4, false},
    {"SignedZeroFloats", 0.0, -0.0, true},
    {"Texts", "abc", std::string("abc"), true},
    {"TextsDiffer", "abc", "abd", false},
    {"EmptyListObject", JsonList{}, JsonObject{}, false},
    {"ListsElementwise", JsonList{1, "x", JsonList{}}, JsonList{1, "x", JsonList{}}, true},
    {"ListsLength", JsonList{1}, JsonList{1, 1}, false},
    {"ListsNested", JsonList{JsonList{1}}, JsonList{JsonList{1.0}}, false},
    {"ObjectsMembers", JsonObject{{"a", 1}, {"b", JsonObject{}}}, JsonObject{{"b", JsonObject{}}, {"a", 1}}, true},
    {"ObjectsKey", JsonObject{{"a", 1}}, JsonObject{{"b", 1}}, false},
    {"ObjectsValue", JsonObject{{"a", 1}}, JsonObject{{"a", 2}}, false},
};

INSTANTIATE_TEST_SUITE_P(Table, Equality, testing::ValuesIn(kEqualityCases),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// Each case changes a value through one of the ways callers assign into
// documents; the result is compared by its compact text.
struct AssignmentCase {
  const char* name;
  const char* document;
  std::function<void(JsonValue&)> change;
  const char* expected;
};

class Assignment : public testing::TestWithParam<AssignmentCase> {};

TEST_P(Assignment, LeavesTheExpectedDocument) {
  const AssignmentCase& c = GetParam();
  JsonValue value = parse_ok(c.document);
  c.change(value);
  EXPECT_EQ(write_json(value), c.expected);
}

// Most rows take the source from inside the value being assigned, so the result is only right if
// the source is read or taken before the target's old contents are released. MemberMovedToSibling
// also shows the moved-from member left as null.
const AssignmentCase kAssignmentCases[] = {
    {"CopyOwnElement", R"([["a","b"],2])", [](JsonValue& v) { v = v.as_list()[0]; }, R"(["a","b"])"},
    {"MoveOwnMember", R"({"a":{"b":[1]},"c":2})", [](JsonValue& v) { v = std::move(v.as_object()["a"]); },
     R"({"b":[1]})"},
    {"MoveDeepMember", R"({"a":{"b":{"c":"long text beyond any inline buffer"}}})",
     [](JsonValue& v) { v = std::move(v.as_object()["a"].as_object()["b"]); },
     R"({"c":"long text beyond any inline buffer"})"},
    {"SelfCopy", R"([1,{"x":"y"}])",
     [](JsonValue& v) {
       // A const reference to v itself, so the next line assigns v to itself.
       const JsonValue& same = v;
       v = same;
     },
     R"([1,{"x":"y"}])"},
    {"ElementFromSibling", R"([[1,2],"s"])", [](JsonValue& v) { v.as_list()[1] = v.as_list()[0]; }, R"([[1,2],[1,2]])"},
    {"MemberMovedToSibling", R"({"a":"text","b":null})",
     [](JsonValue& v) { v.as_object()["b"] = std::move(v.as_object()["a"]); }, R"({"a":null,"b":"text"})"},
    {"ReplaceKind", R"({"a":[1,2,3]})", [](JsonValue& v) { v.as_object()["a"] = 1.5; }, R"({"a":1.5})"},
    {"GrowParsedList", R"([0])",
     [](JsonValue& v) {
       // Growing the list to 100 elements and cutting it back to 3 must keep the first three in
       // order.
       for (int i = 1; i < 100; ++i) v.as_list().push_back(JsonValue(JsonList{i}));
       v.as_list().resize(3);
     },
     "[0,[1],[2]]"},
};

INSTANTIATE_TEST_SUITE_P(Table, Assignment, testing::ValuesIn(kAssignmentCases),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// The copy shares nothing: a changed nested text and an appended element show only in the copy.
TEST(Value, CopiesAreDeep) {
  JsonValue original = parse_ok(R"({"list":[{"t":"text that is long enough to live apart"}]})");
  JsonValue copy = original;
  copy.as_object()["list"].as_list()[0].as_object()["t"] = "changed";
  copy.as_object()["list"].as_list().push_back(1);
  EXPECT_EQ(write_json(original), R"({"list":[{"t":"text that is long enough to live apart"}]})");
  EXPECT_EQ(write_json(copy), R"({"list":[{"t":"changed"},1]})");
}

TEST(Value, MovedFromIsNull) {
  // One document of each kind: text, list, object, u64, i64, double and bool.
  for (const char* text : {R"("some text")", "[1,2]", R"({"a":1})", "7", "-7", "2.5", "true"}) {
    JsonValue source = parse_ok(text);
    JsonValue target = std::move(source);
    EXPECT_TRUE(source.is_null()) << text;  // NOLINT(bugprone-use-after-move): the documented state
    EXPECT_EQ(write_json(target), text);
  }
}

TEST(Value, PartsOutliveTheirDocument) {
  std::optional<JsonValue> document = parse_ok(R"({"a":{"b":["x","a text longer than sixteen bytes"]},"c":"d"})");
  // copied and moved own their contents, so they, and the reference text into copied, stay valid
  // after the document is destroyed.
  JsonValue copied = *document->find("a");
  JsonValue moved = std::move(document->as_object()["c"]);
  const std::string& text = copied.as_object()["b"].as_list()[1].as_string();
  document.reset();
  EXPECT_EQ(text, "a text longer than sixteen bytes");
  EXPECT_EQ(write_json(copied), R"({"b":["x","a text longer than sixteen bytes"]})");
  EXPECT_EQ(moved, JsonValue("d"));
}

TEST(Value, AnotherKindThrows) {
  // JsonValue(1) is a u64, so as_i64 and as_double throw too: accessors convert nothing.
  const JsonValue number(1);
  EXPECT_THROW((void)number.as_string(), std::bad_variant_access);
  EXPECT_THROW((void)number.as_double(), std::bad_variant_access);
  EXPECT_THROW((void)number.as_i64(), std::bad_variant_access);
  EXPECT_THROW((void)JsonValue("1").as_u64(), std::bad_variant_access);
  EXPECT_THROW((void)JsonValue(JsonList{}).as_object(), std::bad_variant_access);
  EXPECT_THROW((void)JsonValue().as_bool(), std::bad_variant_access);
  // find does not throw; it yields nullptr on any value that is not an object, including a list
  // holding the key's text.
  EXPECT_EQ(JsonValue().find("a"), nullptr);
  EXPECT_EQ(JsonValue(JsonList{"a"}).find("a"), nullptr);
}

}  // namespace
}  // namespace velmora::base
