#pragma once
// Table rows for record readers: a document, and either the compact text the
// record is written back as or the exact error text of the read.

#include <gtest/gtest.h>

#include <string>

#include "base/json/reader.hpp"
#include "base/json/value.hpp"
#include "update_state/files/limits.hpp"

namespace velmora::testing {

using base::JsonValue;

struct RecordCase {
  std::string name;
  std::string document;
  bool accepted;
  std::string expected;  // the written-back text, or the error text
};

inline RecordCase reads(std::string name, std::string document, std::string written) {
  return {std::move(name), std::move(document), true, std::move(written)};
}

inline RecordCase refuses(std::string name, std::string document, std::string error) {
  return {std::move(name), std::move(document), false, std::move(error)};
}

inline JsonValue parse(const std::string& text) {
  auto value = base::parse_strict_json(text, update_state::kStateFileLimit);
  EXPECT_TRUE(value.has_value()) << text << ": " << (value ? "" : value.error());
  return value ? *value : JsonValue();
}

// Runs every row through `read` and, for accepted rows, `write`; the written
// text must also read back to an equal record.
template <class Read, class Write>
void check_cases(const std::vector<RecordCase>& cases, Read read, Write write) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.document);
    auto record = read(parse(c.document));
    if (!c.accepted) {
      ASSERT_FALSE(record.has_value()) << "read unexpectedly";
      EXPECT_EQ(record.error(), c.expected);
      continue;
    }
    ASSERT_TRUE(record.has_value()) << record.error();
    std::string out;
    write(*record, out);
    EXPECT_EQ(out, c.expected);
    auto again = read(parse(out));
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_TRUE(*again == *record);
  }
}

}  // namespace velmora::testing
