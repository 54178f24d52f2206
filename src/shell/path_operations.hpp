#pragma once
// Path text operations that pages may ask for, on this system's paths ("/"
// separated). They touch no file, except that resolve starts from the
// current folder.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace velmora::shell {

// Collapses repeated separators, drops "." and resolves ".." against the
// part before it ("/.." stays "/"; a relative path keeps leading ".."); no
// trailing separator except for "/" itself; "" and "a/.." give ".".
std::string normalize_path(std::string_view path);
// Each part in turn: an absolute part starts over, a relative one is added
// below what came before; then normalized.
std::string join_paths(const std::vector<std::string>& parts);
// As join_paths, starting from the current folder.
Result<std::string> resolve_paths(const std::vector<std::string>& parts);
bool path_is_absolute(std::string_view path);
// The folder part, trailing separators ignored: "/a/b/" -> "/a", "a" -> ".",
// "/" -> "/".
std::string path_dirname(std::string_view path);
// The last part, trailing separators ignored, without `suffix` when it ends
// with it and is longer. Fails for "/" and "", which have no last part.
Result<std::string> path_basename(std::string_view path, const std::optional<std::string>& suffix);
// The extension of the last part, without its dot: "a/b.tar.gz" -> "gz".
// Fails when there is none (also for ".profile").
Result<std::string> path_extname(std::string_view path);

}  // namespace velmora::shell
