#pragma once
// No step of the updater acts through a symbolic link, and a directory is
// recognised again by its identity text after renames. Every function gives
// success or one error text, which callers pass upward unchanged.

#include <filesystem>
#include <string>

#include "core/result.hpp"

namespace velmora::update_state {

// The path and each existing ancestor up to the root must not be a link.
// Missing entries are skipped, so a path may be checked before it is made;
// any other metadata failure is an error. The nearest link is named:
// "Reparse update path: {path}".
Result<void> reject_reparse_path(const std::filesystem::path& path);

// The identity text of an existing directory ("{device}:{index}").
// A file or link gives "Update identity is not a directory".
Result<std::string> directory_identity(const std::filesystem::path& path);

// No entry below the directory is a link or the root of another mount.
Result<void> reject_reparse_in_tree(const std::filesystem::path& directory);

// Deletes a directory tree after proving it holds no link and no mount.
// A path that does not exist is success; a path whose metadata cannot be read
// for another reason (permission, I/O) is an error. The deletion never enters
// a link (a link planted after the check is deleted itself) and never crosses
// into another file system.
Result<void> remove_tree(const std::filesystem::path& path);

}  // namespace velmora::update_state
