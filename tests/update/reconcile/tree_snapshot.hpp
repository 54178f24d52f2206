#pragma once
// Every file below a folder with its content, to state exactly which files
// a pass added, removed or changed.

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "fixtures/temp_dir.hpp"

namespace velmora::update::testing {

// Relative path -> content ("-> target" for a link). Lock files, which every
// open context holds, are left out.
using TreeSnapshot = std::map<std::string, std::string>;

inline TreeSnapshot snapshot_tree(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  TreeSnapshot files;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string relative = fs::relative(it->path(), root).generic_string();
    if (it->is_symlink()) {
      files[relative] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file() && !relative.ends_with(".lock")) {
      files[relative] = velmora::testing::read_text(it->path());
    }
  }
  return files;
}

// The paths whose content differs between the two snapshots, with a moved
// folder's timestamp name ("abandoned/<nanos>/...") written as "*".
inline std::set<std::string> changed_files(const TreeSnapshot& before, const TreeSnapshot& after) {
  std::set<std::string> changed;
  const std::regex stamp("(^|/)abandoned/[0-9]+/");
  const auto add = [&](const std::string& path) { changed.insert(std::regex_replace(path, stamp, "$1abandoned/*/")); };
  for (const auto& [path, content] : before) {
    const auto found = after.find(path);
    if (found == after.end() || found->second != content) add(path);
  }
  for (const auto& [path, content] : after)
    if (!before.contains(path)) add(path);
  return changed;
}

}  // namespace velmora::update::testing
