/*
 * Runs the house checks against the real source tree: the include rules that ARCHITECTURE.md
 * states, and the rule that names on disk are spelt only in the layout header. Each test gathers
 * every problem first and prints them all under one message.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "architecture/include_rules.hpp"
#include "architecture/names_on_disk.hpp"

namespace velmora::architecture {
namespace {
namespace fs = std::filesystem;

// Root of the checked tree; ARCHITECTURE.md and src/ are looked up beneath it.
const fs::path kSource = VELMORA_SOURCE_DIR;

// Puts each problem on its own indented line after the failure message.
std::string lines(const std::vector<std::string>& problems) {
  std::string out;
  for (const auto& problem : problems) out += "\n  " + problem;
  return out;
}

TEST(Architecture, SrcKeepsTheIncludeRulesOfArchitectureMd) {
  const auto rules = read_include_rules(kSource / "ARCHITECTURE.md");
  ASSERT_TRUE(rules.has_value()) << rules.error();
  // check_tree reports only the loops that files actually form among libraries, so the table must
  // not permit a loop between top-level folders.
  EXPECT_EQ(loop_in_rules(*rules), "") << "the include table allows a loop between folders";
  // A table row for a folder that is gone would otherwise go unnoticed.
  for (const auto& [folder, rule] : rules->folders) {
    EXPECT_TRUE(fs::is_directory(kSource / "src" / folder))
        << "the include table names src/" << folder << ", which does not exist";
  }
  // parse_include_rules accepts a document with no suffix section, so the entry for platform is
  // required here.
  EXPECT_TRUE(rules->system_suffixes.contains("platform")) << "ARCHITECTURE.md names no suffixes for src/platform";
  const auto problems = check_tree(*rules, kSource / "src");
  EXPECT_TRUE(problems.empty()) << "src/ breaks the include rules of ARCHITECTURE.md:" << lines(problems);
}

TEST(Architecture, OnlyTheLayoutHeaderSpellsNamesOnDisk) {
  const fs::path header = kSource / "src/update_state/files/layout.hpp";
  const auto names = read_layout_names(header);
  ASSERT_TRUE(names.has_value()) << names.error();
  const auto problems = check_names_on_disk(*names, kSource / "src", header);
  EXPECT_TRUE(problems.empty()) << "names on disk spelt outside the layout header:" << lines(problems);
}

}  // namespace
}  // namespace velmora::architecture
