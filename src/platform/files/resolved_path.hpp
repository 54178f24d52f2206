#pragma once
// Paths as the system resolves them, links followed: whether something is
// there, and the final absolute name of what a path leads to. For callers
// that must accept a path given through a link and then work on its target.

#include <filesystem>

#include "platform/files/files.hpp"

namespace velmora::platform {

// True when the metadata of what `path` leads to (links followed) can be
// read; any failure, not only "not found", counts as absent.
bool path_exists(const std::filesystem::path& path);

// True when `path` leads (links followed) to a directory.
bool directory_exists(const std::filesystem::path& path);

// Opens what `path` leads to (links followed, directories included) and gives
// the absolute path the kernel holds for it: no link, no "." or "..", no
// repeated separator. A relative path is taken from the working directory.
OsResult<std::filesystem::path> canonical_path(const std::filesystem::path& path);

// The process's current working directory.
OsResult<std::filesystem::path> current_directory();

// Creates the directory at `path` and every missing ancestor, following links
// on the way; success when it already exists as a directory.
OsResult<void> create_directories_following(const std::filesystem::path& path);

}  // namespace velmora::platform
