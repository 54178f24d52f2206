/*
 * Tests the include-rule reader and checker on a small fixture tree under
 * tests/architecture/fixture, on inline markdown for each way parsing can fail, on a table that
 * allows a loop, and on header patterns. The fixture test compares the full list of problems, so
 * it pins each message's wording and their order.
 */
#include "architecture/include_rules.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace velmora::architecture {
namespace {
namespace fs = std::filesystem;

const fs::path kFixture = fs::path(VELMORA_SOURCE_DIR) / "tests/architecture/fixture";

// The expected order follows check_tree: per-line problems in sorted file order, then library
// loops, then unused arrows.
TEST(IncludeRules, FixtureTreeBreaksEachRuleOnceAndEachIsReported) {
  const auto rules = read_include_rules(kFixture / "ARCHITECTURE.md");
  ASSERT_TRUE(rules.has_value()) << rules.error();
  // The loop line names beta/one and beta/two as libraries, so in the fixture each of those
  // folders has its own CMakeLists.txt.
  const std::vector<std::string> expected{
      "src/alpha/reads_stat.cpp:2: alpha/ may not include the system header <sys/stat.h> (only platform "
      "code may; see ARCHITECTURE.md)",
      "src/beta/one/io.hpp:2: includes the system header <unistd.h>, so its name ends in one of _linux, _posix "
      "(see ARCHITECTURE.md)",
      "src/gamma/reaches_up.cpp:2: gamma/ may not include alpha/ (\"alpha/uses_beta.hpp\"); gamma/ may "
      "include beta",
      "library loop: beta/one -> beta/two -> beta/one (closed by src/beta/two/buffer.hpp:2 includes "
      "beta/one/io.hpp)",
      "ARCHITECTURE.md lets alpha/ include gamma/, which no file of alpha/ does (take it out of the table)",
  };
  EXPECT_EQ(check_tree(*rules, kFixture / "src"), expected);
}

TEST(IncludeRules, ReadsTheTableAndTheHeaderList) {
  const auto rules = read_include_rules(kFixture / "ARCHITECTURE.md");
  ASSERT_TRUE(rules.has_value()) << rules.error();
  ASSERT_EQ(rules->folders.size(), 3u);
  EXPECT_EQ(rules->folders.at("alpha").may_include, (std::set<std::string>{"beta", "gamma"}));
  EXPECT_TRUE(rules->folders.at("beta").may_include.empty());
  EXPECT_FALSE(rules->folders.at("alpha").system_headers);
  EXPECT_TRUE(rules->folders.at("beta").system_headers);
  // system_headers is a vector, so the patterns keep the order they have in the document.
  EXPECT_EQ(rules->system_headers, (std::vector<std::string>{"unistd.h", "sys/*", "gtk/*"}));
  EXPECT_EQ(rules->system_suffixes, (std::map<std::string, std::vector<std::string>>{{"beta", {"_linux", "_posix"}}}));
  EXPECT_EQ(loop_in_rules(*rules), "");
}

// Each case drops or spoils one piece of an otherwise valid document and expects the exact
// message. The header and separator rows in begin are skipped as rows with no backquoted first
// cell.
TEST(IncludeRules, RefusesATableItCannotReadWholly) {
  const std::string headers = "<!-- system-headers:begin --> `unistd.h` <!-- system-headers:end -->\n";
  const std::string begin = "<!-- include-rules:begin -->\n| Folder | May include | System headers |\n|---|---|---|\n";
  const std::string end = "<!-- include-rules:end -->\n";
  struct Case {
    std::string markdown;
    std::string error;
  };
  // The cases follow the parser's order of checks: rules section, rows, arrows, header list, then
  // the optional suffix section.
  const std::vector<Case> cases{
      {headers, "ARCHITECTURE.md has no <!-- include-rules:begin -->"},
      {begin + "| `a` | | no |\n" + headers, "ARCHITECTURE.md has no <!-- include-rules:end -->"},
      {begin + end + headers, "the include table has no rows"},
      {begin + "| `a` | `b` | no |\n" + end + headers, "`a` may include `b`, which has no row"},
      {begin + "| `a` | | maybe |\n" + end + headers, "system headers must be yes or no: | `a` | | maybe |"},
      {begin + "| `a` | |\n" + end + headers, "include table row needs `folder` | `folders`... | yes/no: | `a` | |"},
      {begin + "| `a` | | no |\n| `a` | | yes |\n" + end + headers, "folder listed twice: a"},
      {begin + "| `a` | | no |\n" + end, "ARCHITECTURE.md has no <!-- system-headers:begin -->"},
      {begin + "| `a` | | no |\n" + end + headers + "<!-- system-suffixes:begin -->\n`a`: `_linux`\n",
       "ARCHITECTURE.md has no <!-- system-suffixes:end -->"},
      {begin + "| `a` | | no |\n" + end + headers + "<!-- system-suffixes:begin -->\n`a`\n<!-- system-suffixes:end -->",
       "a system suffix line needs `folder`: `_suffix`...: `a`"},
      {begin + "| `a` | | no |\n" + end + headers +
           "<!-- system-suffixes:begin -->\n`b`: `_x`\n<!-- system-suffixes:end -->",
       "system suffixes for `b`, which has no row"},
  };
  for (const auto& c : cases) {
    const auto rules = parse_include_rules(c.markdown);
    ASSERT_FALSE(rules.has_value()) << c.markdown;
    EXPECT_EQ(rules.error(), c.error) << c.markdown;
  }
}

// d points into the loop but is not part of it. The walk starts at a in sorted order, finds a -> b
// -> c -> a once, and later skips a when it reaches d.
TEST(IncludeRules, FindsALoopTheTableWouldAllow) {
  const std::string markdown =
      "<!-- include-rules:begin -->\n"
      "| `a` | `b` | no |\n| `b` | `c` | no |\n| `c` | `a` | no |\n| `d` | `a` | no |\n"
      "<!-- include-rules:end -->\n"
      "<!-- system-headers:begin --> `unistd.h` <!-- system-headers:end -->\n";
  const auto rules = parse_include_rules(markdown);
  ASSERT_TRUE(rules.has_value()) << rules.error();
  EXPECT_EQ(loop_in_rules(*rules), "a -> b -> c -> a (closed by the table)");
}

TEST(IncludeRules, HeaderPatterns) {
  struct Case {
    std::string_view pattern;
    std::string_view header;
    bool matches;
  };
  const Case cases[] = {
      {"unistd.h", "unistd.h", true},     {"unistd.h", "unistd.hpp", false},
      {"sys/*", "sys/stat.h", true},      {"sys/*", "sys.h", false},
      {"glib*.h", "glib.h", true},        {"glib*.h", "glib-unix.h", true},
      {"glib*.h", "glibmm.hpp", false},   {"*JavaScriptCore*", "JavaScriptCore/JavaScript.h", true},
      {"gtk/*", "gtkmm/window.h", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(matches_pattern(c.pattern, c.header), c.matches) << c.pattern << " " << c.header;
}

}  // namespace
}  // namespace velmora::architecture
