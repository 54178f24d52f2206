/*
 * Reads the include rules out of ARCHITECTURE.md and checks a source tree against them. Parsing
 * cuts out the marked sections with section, splits table rows into cells and takes the backquoted
 * words of each. check_tree scans each source file's #include lines with a regex, checks system
 * headers and cross-folder includes against the folder's rule, and builds a graph between
 * libraries. It then reports that graph's loops and any table arrow no file uses. loop_in_rules
 * runs the same loop finder on the table's arrows alone.
 */
#include "architecture/include_rules.hpp"

#include <algorithm>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

namespace velmora::architecture {
namespace fs = std::filesystem;

namespace {

// The markers are HTML comments, so a rendered ARCHITECTURE.md hides them.
constexpr std::string_view kRulesBegin = "<!-- include-rules:begin -->";
constexpr std::string_view kRulesEnd = "<!-- include-rules:end -->";
constexpr std::string_view kHeadersBegin = "<!-- system-headers:begin -->";
constexpr std::string_view kHeadersEnd = "<!-- system-headers:end -->";
constexpr std::string_view kSuffixesBegin = "<!-- system-suffixes:begin -->";
constexpr std::string_view kSuffixesEnd = "<!-- system-suffixes:end -->";

// Returns the text strictly between the first begin marker and the first end marker after it. For
// "A<b>xy<e>" with markers "<b>" and "<e>": from=1 and to=6, so the result is substr(4, 2), "xy".
Result<std::string_view> section(std::string_view text, std::string_view begin, std::string_view end) {
  const auto from = text.find(begin);
  if (from == std::string_view::npos) return fail("ARCHITECTURE.md has no " + std::string(begin));
  const auto to = text.find(end, from);
  if (to == std::string_view::npos) return fail("ARCHITECTURE.md has no " + std::string(end));
  return text.substr(from + begin.size(), to - from - begin.size());
}

// The `backquoted` words of one table cell or paragraph.
std::vector<std::string> quoted_words(std::string_view text) {
  std::vector<std::string> words;
  // Backquotes pair up in order and the search resumes after each closing one, so "`a` b `c`"
  // gives a and c, never " b ". An unpaired last backquote is ignored.
  for (std::size_t at = text.find('`'); at != std::string_view::npos; at = text.find('`', at)) {
    const auto close = text.find('`', at + 1);
    if (close == std::string_view::npos) break;
    words.emplace_back(text.substr(at + 1, close - at - 1));
    at = close + 1;
  }
  return words;
}

// Takes the text between consecutive pipes and drops anything before the first pipe or after the
// last. "| `a` | `b` | no |" gives three cells, and "| `a` | |" gives two.
std::vector<std::string_view> cells(std::string_view row) {
  std::vector<std::string_view> out;
  std::size_t at = row.find('|');
  while (at != std::string_view::npos) {
    const auto next = row.find('|', at + 1);
    if (next == std::string_view::npos) break;
    out.push_back(row.substr(at + 1, next - at - 1));
    at = next;
  }
  return out;
}

// Removes only spaces and tabs; a blank cell becomes empty.
std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

bool is_source(const fs::path& path) {
  static const std::set<std::string> kExtensions{".cpp", ".hpp", ".h", ".cc", ".hh", ".ipp", ".inl"};
  return kExtensions.contains(path.extension().string());
}

// First component of a relative path: alpha/uses_beta.hpp gives alpha.
std::string top_folder(const fs::path& relative) { return relative.begin()->string(); }

// Compares the stem, so io_linux.hpp (stem io_linux) ends in _linux and io.hpp does not.
bool has_suffix(const fs::path& file, const std::vector<std::string>& suffixes) {
  const std::string stem = file.stem().string();
  return std::any_of(suffixes.begin(), suffixes.end(),
                     [&](const std::string& suffix) { return stem.ends_with(suffix); });
}

std::string listed(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& word : words) out += (out.empty() ? "" : ", ") + word;
  return out;
}

// The library a file belongs to: the nearest folder at or above it (below
// src_root) that has a CMakeLists.txt; the top-level folder when none has.
std::string library_of(const fs::path& src_root, const fs::path& relative_dir) {
  // Walks up from the file's folder, for example beta/one and then beta. The name uses /
  // separators, so it matches the library names built from include paths.
  for (fs::path dir = relative_dir; !dir.empty(); dir = dir.parent_path()) {
    if (fs::exists(src_root / dir / "CMakeLists.txt")) return dir.generic_string();
  }
  return top_folder(relative_dir);
}

// Unlike listed, an empty set reads "nothing", so the message stays readable for a folder allowed
// no other folder.
std::string joined(const std::set<std::string>& words) {
  if (words.empty()) return "nothing";
  std::string out;
  for (const auto& word : words) out += (out.empty() ? "" : ", ") + word;
  return out;
}

// One edge is kept per pair of nodes, so a reported loop can name an include that closes it.
struct Edge {
  std::string site;  // "src/a/x.cpp:3 includes b/y.hpp"
};

// Every simple loop of the graph found by a depth-first walk, once per
// entry point into it, as "a -> b -> a".
std::vector<std::string> loops_of(const std::map<std::string, std::map<std::string, Edge>>& graph) {
  std::vector<std::string> loops;
  // operator[] adds a missing node as 0, so nodes that appear only as targets count as unseen.
  std::map<std::string, int> state;  // 0 unseen, 1 on the path, 2 done
  std::vector<std::string> path;
  std::function<void(const std::string&)> visit = [&](const std::string& node) {
    state[node] = 1;
    path.push_back(node);
    if (const auto found = graph.find(node); found != graph.end()) {
      for (const auto& [next, edge] : found->second) {
        // A target still on the path closes a loop. The text runs from that target's place on the
        // path through the current node and back to the target, then adds the closing edge's site.
        // With path beta/one, beta/two and next beta/one, it reads "beta/one -> beta/two ->
        // beta/one (closed by ...)".
        if (state[next] == 1) {
          const auto start = std::find(path.begin(), path.end(), next);
          std::string text;
          for (auto it = start; it != path.end(); ++it) text += *it + " -> ";
          text += next + " (closed by " + edge.site + ")";
          loops.push_back(text);
        } else if (state[next] == 0) {
          visit(next);
        }
      }
    }
    path.pop_back();
    state[node] = 2;
  };
  // Starts from each source node in the map's sorted order, so a given graph always yields the
  // same loops in the same order.
  for (const auto& [node, edges] : graph) {
    if (state[node] == 0) visit(node);
  }
  return loops;
}

}  // namespace

Result<IncludeRules> parse_include_rules(std::string_view markdown) {
  IncludeRules rules;
  // A missing marker fails the whole parse with section's message.
  const std::string_view table = TRY(section(markdown, kRulesBegin, kRulesEnd));
  std::istringstream rows{std::string(table)};
  // One line is one row. Lines with no cells or with no backquoted word in the first cell, such as
  // blank lines, are skipped.
  for (std::string row; std::getline(rows, row);) {
    const auto columns = cells(row);
    if (columns.empty()) continue;
    const auto from = quoted_words(columns[0]);
    if (from.empty()) continue;  // the header and the separator row
    // A data row needs exactly three cells and one folder name in the first; "| `a` | |" has two
    // cells and fails.
    if (columns.size() != 3 || from.size() != 1)
      return fail("include table row needs `folder` | `folders`... | yes/no: " + row);
    FolderRule rule;
    for (auto& to : quoted_words(columns[1])) rule.may_include.insert(std::move(to));
    const std::string system = trimmed(columns[2]);
    if (system != "yes" && system != "no") return fail("system headers must be yes or no: " + row);
    rule.system_headers = system == "yes";
    // emplace leaves an existing entry in place and returns false, which marks a duplicate.
    if (!rules.folders.emplace(from[0], std::move(rule)).second) return fail("folder listed twice: " + from[0]);
  }
  if (rules.folders.empty()) return fail("the include table has no rows");
  // Checked after all rows are read, so a row may name a folder whose row comes later.
  for (const auto& [from, rule] : rules.folders) {
    for (const auto& to : rule.may_include) {
      if (!rules.folders.contains(to)) return fail("`" + from + "` may include `" + to + "`, which has no row");
    }
  }
  // Every backquoted word anywhere in the section becomes a pattern, in document order.
  rules.system_headers = quoted_words(TRY(section(markdown, kHeadersBegin, kHeadersEnd)));
  if (rules.system_headers.empty()) return fail("the system header list is empty");
  // The suffix section is optional. With no begin marker the rules come back without suffixes,
  // while a begin marker with no end marker fails in section.
  if (markdown.find(kSuffixesBegin) == std::string_view::npos) return rules;
  std::istringstream lines{std::string(TRY(section(markdown, kSuffixesBegin, kSuffixesEnd)))};
  for (std::string line; std::getline(lines, line);) {
    auto words = quoted_words(line);
    if (words.empty()) continue;
    // The first word names the folder and the rest are its suffixes, so a line needs at least two
    // backquoted words.
    if (words.size() < 2) return fail("a system suffix line needs `folder`: `_suffix`...: " + line);
    const std::string folder = words.front();
    if (!rules.folders.contains(folder)) return fail("system suffixes for `" + folder + "`, which has no row");
    words.erase(words.begin());
    // A later line for the same folder replaces that folder's suffixes.
    rules.system_suffixes[folder] = std::move(words);
  }
  return rules;
}

// Reads the whole file into memory and hands it to parse_include_rules.
Result<IncludeRules> read_include_rules(const fs::path& markdown_file) {
  std::ifstream in(markdown_file);
  if (!in) return fail("cannot read " + markdown_file.string());
  std::ostringstream text;
  text << in.rdbuf();
  return parse_include_rules(text.str());
}

// Recursive. A `*` tries every split, from consuming nothing up to the whole rest of the header,
// and any other character must equal the next header character. For glib*.h and glib-unix.h,
// "glib" matches, * consumes "-unix", and ".h" matches the rest. For glibmm.hpp, no split leaves
// exactly ".h".
bool matches_pattern(std::string_view pattern, std::string_view header) {
  if (pattern.empty()) return header.empty();
  if (pattern.front() == '*') {
    for (std::size_t skip = 0; skip <= header.size(); ++skip) {
      if (matches_pattern(pattern.substr(1), header.substr(skip))) return true;
    }
    return false;
  }
  return !header.empty() && pattern.front() == header.front() && matches_pattern(pattern.substr(1), header.substr(1));
}

std::vector<std::string> check_tree(const IncludeRules& rules, const fs::path& src_root) {
  // Captures the opening delimiter (< or ") and the name up to the first > or ". Leading spaces
  // and spaces around # are allowed.
  static const std::regex kInclude(R"(^\s*#\s*include\s*([<"])([^>"]+)[>"])");
  const std::string root_name = src_root.filename().generic_string();
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(src_root)) {
    if (entry.is_regular_file() && is_source(entry.path())) files.push_back(entry.path());
  }
  // Sorted so the problems come out in path order, whatever order the directory walk used.
  std::sort(files.begin(), files.end());

  std::vector<std::string> problems;
  // For each library, the libraries it includes, each with the first include site seen.
  std::map<std::string, std::map<std::string, Edge>> libraries;
  std::map<std::string, std::set<std::string>> used;  // top-level folder -> folders it includes
  for (const auto& file : files) {
    const fs::path relative = fs::relative(file, src_root);
    const std::string shown = root_name + "/" + relative.generic_string();
    // A file directly under src_root has no top-level folder to take a rule from.
    if (!relative.has_parent_path()) {
      problems.push_back(shown + ": a source file belongs in a folder of " + root_name + "/");
      continue;
    }
    const std::string from = top_folder(relative);
    const auto rule = rules.folders.find(from);
    if (rule == rules.folders.end()) {
      problems.push_back(shown + ": folder `" + from + "` has no row in ARCHITECTURE.md's include table");
      continue;
    }
    const std::string from_library = library_of(src_root, relative.parent_path());
    const auto suffixes = rules.system_suffixes.find(from);
    // True only in a folder that has suffixes, for a file whose stem ends in none of them.
    const bool needs_suffix = suffixes != rules.system_suffixes.end() && !has_suffix(file, suffixes->second);
    std::ifstream in(file);
    int number = 0;
    for (std::string line; std::getline(in, line);) {
      ++number;
      std::smatch match;
      if (!std::regex_search(line, match, kInclude)) continue;
      const std::string header = match[2];
      const std::string where = shown + ":" + std::to_string(number);
      // A header counts as a system header when a pattern matches its whole name, whether it was
      // written with <> or quotes.
      const bool system = std::any_of(rules.system_headers.begin(), rules.system_headers.end(),
                                      [&](const auto& pattern) { return matches_pattern(pattern, header); });
      // The folder's ban is checked first and the suffix rule only where system headers are
      // allowed, so one include gives at most one of these two problems.
      if (system && !rule->second.system_headers) {
        problems.push_back(where + ": " + from + "/ may not include the system header <" + header +
                           "> (only platform code may; see ARCHITECTURE.md)");
      } else if (system && needs_suffix) {
        problems.push_back(where + ": includes the system header <" + header + ">, so its name ends in one of " +
                           listed(suffixes->second) + " (see ARCHITECTURE.md)");
      }
      // Only quoted includes with a folder part are followed as project headers; <...> and bare
      // names are not.
      if (match[1] != "\"" || header.find('/') == std::string::npos) continue;
      const fs::path target(header);
      // The header is resolved against src_root, not against the including file's folder.
      if (!fs::exists(src_root / target)) continue;  // not one of ours
      const std::string to = top_folder(target);
      // Every cross-folder include is recorded, allowed or not, for the unused-arrow pass below.
      if (to != from) used[from].insert(to);
      if (to != from && !rule->second.may_include.contains(to)) {
        problems.push_back(where + ": " + from + "/ may not include " + to + "/ (\"" + header + "\"); " + from +
                           "/ may include " + joined(rule->second.may_include));
      }
      // Library edges are recorded inside one top-level folder too, such as beta/two to beta/one,
      // and try_emplace keeps the first site seen for a pair.
      const std::string to_library = library_of(src_root, target.parent_path());
      if (to_library != from_library)
        libraries[from_library].try_emplace(to_library, Edge{where + " includes " + header});
    }
  }
  // Loops are reported after all per-line problems.
  for (const auto& loop : loops_of(libraries)) problems.push_back("library loop: " + loop);
  // An arrow nothing uses is one a later change could take without anyone
  // deciding it: the table allows exactly what the code does.
  for (const auto& [from, rule] : rules.folders) {
    for (const auto& to : rule.may_include) {
      // used[from] creates an empty set for a folder no file uses from, so every arrow of that
      // folder is reported.
      if (!used[from].contains(to))
        problems.push_back("ARCHITECTURE.md lets " + from + "/ include " + to + "/, which no file of " + from +
                           "/ does (take it out of the table)");
    }
  }
  return problems;
}

// Each table arrow becomes an edge with the site "the table", and only the first loop found is
// returned.
std::string loop_in_rules(const IncludeRules& rules) {
  std::map<std::string, std::map<std::string, Edge>> graph;
  for (const auto& [from, rule] : rules.folders) {
    for (const auto& to : rule.may_include) graph[from].try_emplace(to, Edge{"the table"});
  }
  const auto loops = loops_of(graph);
  return loops.empty() ? std::string() : loops.front();
}

}  // namespace velmora::architecture
