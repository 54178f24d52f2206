/*
 * Implements "/"-separated path text operations. normalize_path is the core: join_paths
 * concatenates and then normalizes, and resolve_paths is join_paths with the current folder placed
 * first. dirname, basename and extname work on the text with trailing separators stripped, through
 * the two local helpers. Only resolve_paths touches the filesystem.
 */
#include "shell/path_operations.hpp"

#include <filesystem>
#include <system_error>

namespace velmora::shell {

namespace {

// Keeps at least one character, so "/" and "///" both become "/".
std::string_view without_trailing_separators(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

// Gives an empty view for "" and for any run of slashes, which basename and extname treat as
// having no last part.
std::string_view last_part(std::string_view path) {
  path = without_trailing_separators(path);
  if (path == "/") return {};
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool path_is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::string normalize_path(std::string_view path) {
  const bool absolute = path_is_absolute(path);
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The <= lets a final part after the last slash, or an empty tail after a trailing slash, be
  // visited; empty parts are skipped below.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    // ".." pops a real part; at the root it is dropped, and in a relative path it is kept when
    // there is nothing to pop. Example "a/../../b": a, pop, keep "..", b, giving "../b". "/../a"
    // gives "/a".
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!absolute)
        parts.push_back(part);
      continue;
    }
    parts.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  // Only a relative input can end up empty here, since an absolute one always starts with "/".
  return out.empty() ? "." : out;
}

// Empty parts are skipped, and an absolute part throws away what came before: {"a", "/b", "c"}
// joins to "/b/c".
std::string join_paths(const std::vector<std::string>& parts) {
  std::string joined;
  for (const std::string& part : parts) {
    if (part.empty()) continue;
    if (path_is_absolute(part) || joined.empty())
      joined = part;
    else
      joined += "/" + part;
  }
  return normalize_path(joined);
}

Result<std::string> resolve_paths(const std::vector<std::string>& parts) {
  std::error_code error;
  std::filesystem::path here = std::filesystem::current_path(error);
  if (error) return fail("cannot read the current folder: " + error.message());
  std::vector<std::string> all{here.string()};
  all.insert(all.end(), parts.begin(), parts.end());
  return join_paths(all);
}

// Example "/a/b/": stripped to "/a/b", last slash at 2, folder "/a". "/a" leaves an empty folder,
// which becomes "/".
std::string path_dirname(std::string_view path) {
  path = without_trailing_separators(path);
  if (path == "/") return "/";
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Strips repeated separators before the last part: "a//b" gives "a/", then "a".
  std::string_view folder = without_trailing_separators(path.substr(0, slash));
  while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
  return folder.empty() ? "/" : std::string(folder);
}

Result<std::string> path_basename(std::string_view path, const std::optional<std::string>& suffix) {
  std::string_view name = last_part(path);
  if (name.empty()) return fail("the path has no last part: \"" + std::string(path) + "\"");
  // The suffix goes only when the name is longer: ("a.txt", ".txt") gives "a", but (".txt",
  // ".txt") stays ".txt".
  if (suffix && !suffix->empty() && name.size() > suffix->size() && name.ends_with(*suffix))
    name.remove_suffix(suffix->size());
  return std::string(name);
}

Result<std::string> path_extname(std::string_view path) {
  std::string_view name = last_part(path);
  auto dot = name.rfind('.');
  // dot == 0 rejects hidden names such as ".profile"; ".." needs its own test because its last dot
  // is at index 1.
  if (name.empty() || dot == std::string_view::npos || dot == 0 || name == "..")
    return fail("the path has no extension: \"" + std::string(path) + "\"");
  return std::string(name.substr(dot + 1));
}

}  // namespace velmora::shell
