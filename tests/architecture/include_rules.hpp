#pragma once
// The house rules on #include lines, read from ARCHITECTURE.md and checked
// against a source tree: which top-level folder of src/ may include which,
// which folders may include system and toolkit headers, and that the
// libraries (folders with a CMakeLists.txt) never include each other in a
// loop.

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace velmora::architecture {

struct FolderRule {
  std::set<std::string> may_include;  // other top-level folders
  bool system_headers = false;        // OS and toolkit headers allowed
};

struct IncludeRules {
  std::map<std::string, FolderRule> folders;  // by top-level folder name
  std::vector<std::string> system_headers;    // patterns: `*` matches any run of characters
  // Folders whose files name the system they talk to: a file there that
  // includes a system header ends its name (before the extension) in one of
  // these suffixes.
  std::map<std::string, std::vector<std::string>> system_suffixes;
};

// Reads the table between `<!-- include-rules:begin -->` and
// `<!-- include-rules:end -->`, the backquoted patterns between
// `<!-- system-headers:begin -->` and `<!-- system-headers:end -->`, and the
// lines "`folder`: `_suffix`, ..." between `<!-- system-suffixes:begin -->`
// and `<!-- system-suffixes:end -->` (a section that may be absent).
Result<IncludeRules> parse_include_rules(std::string_view markdown);
Result<IncludeRules> read_include_rules(const std::filesystem::path& markdown_file);

// `*` matches any run of characters, everything else itself.
bool matches_pattern(std::string_view pattern, std::string_view header);

// Every rule the tree under src_root breaks, one readable line each
// ("src/a/b.cpp:3: ..."), in a stable order, then every include the table
// allows that no file makes; empty when the tree and the table agree.
std::vector<std::string> check_tree(const IncludeRules& rules, const std::filesystem::path& src_root);

// A loop the table itself would allow between top-level folders, as
// "a -> b -> a"; empty when there is none.
std::string loop_in_rules(const IncludeRules& rules);

}  // namespace velmora::architecture
