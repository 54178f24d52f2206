/*
 * Tests the name check two ways: on a fixture tree on disk, and on single lines. The first test
 * reads the fixture's layout header and expects exactly two findings outside it. The second test's
 * table shows which literals count as spelling a name.
 */
#include "architecture/names_on_disk.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace velmora::architecture {
namespace {
namespace fs = std::filesystem;

const fs::path kFixture = fs::path(VELMORA_SOURCE_DIR) / "tests/architecture/fixture";

TEST(NamesOnDisk, FixtureTreeSpellsTwoNamesOutsideItsLayoutHeader) {
  const fs::path header = kFixture / "src/beta/layout.hpp";
  const auto names = read_layout_names(header);
  ASSERT_TRUE(names.has_value()) << names.error();
  EXPECT_EQ(*names, (std::set<std::string>{"old", "owner.lock"}));
  const std::vector<std::string> expected{
      "src/alpha/spells_names.cpp:2: spells the name on disk \"old\"; take it from the layout header",
      "src/alpha/spells_names.cpp:4: spells the name on disk \"owner.lock\"; take it from the layout header",
  };
  // Every expected line starts with "src/" because the prefix is the last component of kFixture /
  // "src".
  EXPECT_EQ(check_names_on_disk(*names, kFixture / "src", header), expected);
}

TEST(NamesOnDisk, WhatCountsAsSpellingAName) {
  const std::set<std::string> names{"old", "journal.json", "resources/app/server.js", "update-seed"};
  struct Case {
    std::string line;
    std::vector<std::string> spelt;
  };
  // "field<&Journal::old>("old")" spells nothing: "old" has no dot, dash or slash, and its
  // neighbours are '(' and ')', not '/'. "update-seed" counts on its own because its dash marks it
  // as a file name.
  const std::vector<Case> cases{
      {R"(auto p = root / "old";)", {"old"}},
      {R"(auto p = "old" / name;)", {"old"}},
      {R"(field<&Journal::old>("old"),)", {}},
      {R"(open(".updates/journal.json");)", {"journal.json"}},
      {R"(open("journal.json.tmp");)", {}},
      {R"(run(root / "resources/app/server.js", "update-seed");)", {"resources/app/server.js", "update-seed"}},
      {R"(log("no \"journal.json\" here");)", {}},
      {R"(x = 1;  // "journal.json" in a comment)", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(names_spelt(c.line, names), c.spelt) << c.line;
}

}  // namespace
}  // namespace velmora::architecture
