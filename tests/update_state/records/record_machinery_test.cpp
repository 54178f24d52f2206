// The record machinery used by records declared elsewhere: a reader that is
// fed members in document order, and the single-field and variant texts.

#include "update_state/records/record.hpp"

#include <gtest/gtest.h>

#include "update_state/records/record_cases.hpp"

namespace velmora::update_state {

// A record with a required string, a required bool and a list of tags. The defaulted equality lets
// EXPECT_EQ compare a finished read field by field.
struct Sample {
  std::string name;
  bool flag = false;
  std::vector<std::string> tags;
  friend bool operator==(const Sample&, const Sample&) = default;
};

// The field list gives the order of the array form. tags is declared defaulted, so it may be left
// out on read, and Omit::when_empty drops it on write when it is empty. Unknown keys are ignored,
// so they are neither kept nor reported.
template <>
struct RecordSpec<Sample> {
  static constexpr std::string_view name = "Sample";
  static constexpr UnknownKeys unknown_keys = UnknownKeys::ignore;
  static constexpr std::array fields = {
      field<&Sample::name>("name"),
      field<&Sample::flag>("flag"),
      field<&Sample::tags, Omit::when_empty>("tags", Presence::defaulted),
  };
};

struct Single {
  std::uint64_t n = 0;
  friend bool operator==(const Single&, const Single&) = default;
};

// Single rejects unknown keys, so its error text can be checked when exactly one field is
// expected.
template <>
struct RecordSpec<Single> {
  static constexpr std::string_view name = "Single";
  static constexpr UnknownKeys unknown_keys = UnknownKeys::reject;
  static constexpr std::array fields = {field<&Single::n>("n")};
};

namespace {

using testing::check_cases;
using testing::reads;
using testing::refuses;

TEST(RecordMachinery, ADeclaredRecordReadsAndWrites) {
  // The array form may stop before the defaulted tail: two elements are enough. One element fails,
  // yet the message still counts all 3 fields. Four fails as too many. A float is refused for the
  // bool even though it is a number.
  check_cases(
      {
          reads("defaulted tail left out", R"({"name":"a","flag":true})", R"({"name":"a","flag":true})"),
          reads("unknown member ignored", R"({"zzz":[{}],"name":"a","flag":false,"tags":["x"]})",
                R"({"name":"a","flag":false,"tags":["x"]})"),
          reads("array form without the defaulted tail", R"(["a",true])", R"({"name":"a","flag":true})"),
          refuses("array form of one", R"(["a"])", "invalid length 1, expected struct Sample with 3 elements"),
          refuses("array form of four", R"(["a",true,[],1])", "invalid length 4, expected fewer elements in array"),
          refuses("a float for a flag", R"({"name":"a","flag":0.5})",
                  "invalid type: floating point `0.5`, expected a boolean"),
      },
      read_record<Sample>, write_record<Sample>);
  // With one field the unknown-key message names it alone, as "expected `n`", not as a list. A
  // negative number is refused because n is u64.
  check_cases(
      {
          reads("the one field", R"({"n":3})", R"({"n":3})"),
          refuses("a single key is named alone", R"({"m":3})", "unknown field `m`, expected `n`"),
          refuses("a negative number", R"({"n":-3})", "invalid value: integer `-3`, expected u64"),
      },
      read_record<Single>, write_record<Single>);
}

// member is called once per key in the order of the text, and finish consumes the reader. A
// duplicate field is caught as soon as it is fed, while a missing required field shows up only at
// finish.
TEST(RecordMachinery, MembersFedInDocumentOrder) {
  {
    RecordObjectReader<Sample> reader;
    ASSERT_TRUE(reader.member("name", base::JsonValue("a")).has_value());
    auto again = reader.member("name", base::JsonValue("b"));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "duplicate field `name`");
  }
  {
    // Unknown keys may repeat: they are not fields.
    RecordObjectReader<Sample> reader;
    ASSERT_TRUE(reader.member("x", base::JsonValue(1)).has_value());
    ASSERT_TRUE(reader.member("x", base::JsonValue(2)).has_value());
    ASSERT_TRUE(reader.member("flag", base::JsonValue(true)).has_value());
    ASSERT_TRUE(reader.member("name", base::JsonValue("n")).has_value());
    // tags was never fed, so finish gives it its default, an empty list. The two values for the
    // unknown "x" leave no trace in the record.
    auto sample = std::move(reader).finish();
    ASSERT_TRUE(sample.has_value()) << sample.error();
    EXPECT_EQ(*sample, (Sample{"n", true, {}}));
  }
  {
    RecordObjectReader<Sample> reader;
    ASSERT_TRUE(reader.member("flag", base::JsonValue(true)).has_value());
    // Only flag was fed, so finish reports name, the required field that never arrived.
    auto missing = std::move(reader).finish();
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "missing field `name`");
  }
}

// With no tags, the written value has no tags key at all. With one tag the key is present, so
// omission depends on the value, not on the field.
TEST(RecordMachinery, ValueFormAndOmission) {
  const Sample without{"a", true, {}};
  const Sample with{"a", true, {"t"}};
  EXPECT_EQ(record_to_value(without), testing::parse(R"({"flag":true,"name":"a"})"));
  EXPECT_EQ(record_to_value(with), testing::parse(R"({"flag":true,"name":"a","tags":["t"]})"));
}

// read_variant_tag maps a tag to its position in names. A tag is either a bare string or a map
// with exactly one key whose value is null.
TEST(RecordMachinery, VariantTags) {
  const std::vector<std::string_view> names = {"on", "off"};
  struct Row {
    std::string tag;
    std::optional<std::size_t> index;
    std::string error;
  };
  // The expected index is the position in names, so "on" gives 0 and {"off":null} gives 1. An
  // unknown name is reported the same way whether it is bare or in a map, and even when its value
  // is not null, so the name is checked before the value. A known name with a non-null value fails
  // as "expected unit". An empty map and a two-key map both fail the single-key rule.
  const std::vector<Row> rows = {
      {R"("on")", 0, ""},
      {R"({"off":null})", 1, ""},
      {R"("up")", std::nullopt, "unknown variant `up`, expected `on` or `off`"},
      {R"({"up":null})", std::nullopt, "unknown variant `up`, expected `on` or `off`"},
      {R"({"up":1})", std::nullopt, "unknown variant `up`, expected `on` or `off`"},
      {R"({"on":[]})", std::nullopt, "invalid type: sequence, expected unit"},
      {R"({})", std::nullopt, "invalid value: map, expected map with a single key"},
      {R"({"on":null,"off":null})", std::nullopt, "invalid value: map, expected map with a single key"},
      {R"(["on"])", std::nullopt, "invalid type: sequence, expected string or map"},
      {"null", std::nullopt, "invalid type: null, expected string or map"},
  };
  for (const auto& row : rows) {
    // Labels any failure with the row's input text, since the rows share one loop body.
    SCOPED_TRACE(row.tag);
    auto index = read_variant_tag(testing::parse(row.tag), names);
    if (row.index) {
      ASSERT_TRUE(index.has_value()) << index.error();
      EXPECT_EQ(*index, *row.index);
    } else {
      ASSERT_FALSE(index.has_value());
      EXPECT_EQ(index.error(), row.error);
    }
  }
}

}  // namespace
}  // namespace velmora::update_state
