/*
 * Reads the names on disk from a layout header's string constants, then scans every source file
 * under a tree for string literals that spell one of them. read_layout_names collects the
 * constants with a regex. check_names_on_disk walks the tree, sorts the files and passes each line
 * to names_spelt. names_spelt splits the line into literals before any line comment and tests each
 * literal against every name, using the helpers below. Findings come back as "root/relative:line:
 * ..." texts, ordered by path and then by line.
 */
#include "architecture/names_on_disk.hpp"

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

namespace velmora::architecture {
namespace fs = std::filesystem;

namespace {

// A name holding a dot, a dash or a slash can only be a file name, so it counts wherever a literal
// holds it. A bare word such as "old" counts only when it is joined into a path.
bool is_file_name(std::string_view name) { return name.find_first_of(".-/") != std::string_view::npos; }

// Splits at every '/' and keeps empty pieces: "a//b/" gives "a", "", "b", "". Text without a slash
// gives one piece, the whole text. When slash is npos, substr with npos - at takes the rest.
std::vector<std::string_view> components(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t at = 0;;) {
    const auto slash = text.find('/', at);
    out.push_back(text.substr(at, slash - at));
    if (slash == std::string_view::npos) return out;
    at = slash + 1;
  }
}

// The first character before `from` (or from `from` on, forward) that is
// not a blank.
char neighbour(std::string_view line, std::size_t from, bool forward) {
  if (forward) {
    const auto at = line.find_first_not_of(" \t", from);
    return at == std::string_view::npos ? '\0' : line[at];
  }
  // Guards the from - 1 below, which would wrap around for zero.
  if (from == 0) return '\0';
  const auto at = line.find_last_not_of(" \t", from - 1);
  return at == std::string_view::npos ? '\0' : line[at];
}

bool is_source(const fs::path& path) {
  // The extension must match exactly and is case-sensitive, so ".CPP" or ".cxx" files are not
  // scanned.
  static const std::set<std::string> kExtensions{".cpp", ".hpp", ".h", ".cc", ".hh", ".ipp", ".inl"};
  return kExtensions.contains(path.extension().string());
}

}  // namespace

// Fails when the header cannot be opened and when it holds no constant, so an empty set never
// reaches the check.
Result<std::set<std::string>> read_layout_names(const fs::path& layout_header) {
  std::ifstream in(layout_header);
  if (!in) return fail("cannot read " + layout_header.string());
  std::ostringstream text;
  text << in.rdbuf();
  // The captured text may hold no quote and no backslash, so a constant with an escape in it is
  // not taken. The set drops repeats.
  static const std::regex kConstant(R"re(=\s*"([^"\\]+)"\s*;)re");
  std::set<std::string> names;
  const std::string header = text.str();
  for (auto it = std::sregex_iterator(header.begin(), header.end(), kConstant); it != std::sregex_iterator(); ++it)
    names.insert((*it)[1]);
  if (names.empty()) return fail(layout_header.string() + " names nothing");
  return names;
}

std::vector<std::string> names_spelt(std::string_view line, const std::set<std::string>& names) {
  std::vector<std::string> spelt;
  // When there is no comment this is npos, so every quote qualifies. Otherwise, literals that open
  // at or after the first "//" are ignored.
  const auto comment = line.find("//");
  for (std::size_t open = line.find('"'); open != std::string_view::npos && open < comment;) {
    std::size_t close = open + 1;
    while (close < line.size() && line[close] != '"') close += line[close] == '\\' ? 2 : 1;
    // An unterminated literal ends the scan of the line.
    if (close >= line.size()) break;
    const std::string_view literal = line.substr(open + 1, close - open - 1);
    // Joined means the nearest non-blank before the opening quote, or after the closing one, is
    // '/', as in root / "old" or "old" / name.
    const bool joined = neighbour(line, open, false) == '/' || neighbour(line, close + 1, true) == '/';
    for (const auto& name : names) {
      const auto parts = components(literal);
      const bool is_part = std::find(parts.begin(), parts.end(), name) != parts.end();
      // File-like names match a whole component, or any substring when the name itself has a
      // slash. ".updates/journal.json" has the component "journal.json" and matches.
      // "journal.json.tmp" has one component that differs, so it does not match.
      const bool holds =
          is_file_name(name) &&
          (is_part || (name.find('/') != std::string::npos && literal.find(name) != std::string_view::npos));
      // Within one literal, names come out in the set's sorted order, and literals come out left
      // to right.
      if (holds || (joined && literal == name)) spelt.push_back(name);
    }
    open = line.find('"', close + 1);
  }
  return spelt;
}

std::vector<std::string> check_names_on_disk(const std::set<std::string>& names, const fs::path& src_root,
                                             const fs::path& layout_header) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(src_root)) {
    // equivalent compares file identity, so the header is skipped however its path is spelt.
    if (entry.is_regular_file() && is_source(entry.path()) && !fs::equivalent(entry.path(), layout_header))
      files.push_back(entry.path());
  }
  // Directory iteration order is unspecified, and sorting keeps the report stable between runs.
  std::sort(files.begin(), files.end());
  // Only the last component of src_root prefixes each finding, so ".../fixture/src" gives
  // "src/alpha/...".
  const std::string root_name = src_root.filename().generic_string();
  std::vector<std::string> problems;
  for (const auto& file : files) {
    std::ifstream in(file);
    // Line numbers count from 1.
    int number = 0;
    for (std::string line; std::getline(in, line);) {
      ++number;
      // A line that spells two names yields two findings.
      for (const auto& name : names_spelt(line, names)) {
        problems.push_back(root_name + "/" + fs::relative(file, src_root).generic_string() + ":" +
                           std::to_string(number) + ": spells the name on disk \"" + name +
                           "\"; take it from the layout header");
      }
    }
  }
  return problems;
}

}  // namespace velmora::architecture
