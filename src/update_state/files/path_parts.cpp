/*
 * Splits a path into parent and file name after dropping trailing separators, tests component-wise
 * containment, and builds the text for a failed open. When a link was met, file_error_text runs
 * the reparse check again, so the report names the link that stands there now.
 */
#include "update_state/files/path_parts.hpp"

#include "update_state/files/reparse.hpp"

namespace velmora::update_state {
namespace {

std::filesystem::path without_trailing_separator(std::filesystem::path path) {
  while (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  return path;
}

}  // namespace

std::optional<std::filesystem::path> parent_of(const std::filesystem::path& path) {
  const std::filesystem::path entry = without_trailing_separator(path);
  // The root and an empty path have no parent.
  if (!entry.has_relative_path()) return std::nullopt;
  std::filesystem::path parent = entry.parent_path();
  // A bare name such as "b" has an empty parent_path.
  if (parent.empty()) return std::nullopt;
  return parent;
}

std::optional<std::string> file_name_of(const std::filesystem::path& path) {
  const std::filesystem::path name = without_trailing_separator(path).filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name.string();
}

bool path_lies_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto inner_part = inner.begin();
  for (const std::filesystem::path& outer_part : outer) {
    // An inner path that runs out first is shorter than outer, so it lies outside.
    if (inner_part == inner.end() || *inner_part != outer_part) return false;
    ++inner_part;
  }
  return true;
}

std::string file_error_text(const std::filesystem::path& path, const platform::OsError& error) {
  if (!error.link_met()) return error.text();
  // The kernel refused a link; name the one that stands there now, or the
  // path itself if it was moved away again in the meantime.
  if (auto refused = reject_reparse_path(path); !refused) return refused.error();
  return "Reparse update path: " + platform::display_path(path);
}

}  // namespace velmora::update_state
