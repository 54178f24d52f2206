#pragma once
// Proving that a folder on disk holds exactly an inventory: every listed
// file with its size and SHA-256, nothing else, and no link, mount or other
// redirection anywhere in the tree.

#include <filesystem>
#include <set>
#include <span>
#include <string>

#include "base/json/value.hpp"
#include "core/result.hpp"
#include "platform/basics/unique_fd.hpp"

namespace velmora::update_state {

// Listed and found paths, ordered by their UTF-8 bytes.
using PathSet = std::set<std::string>;

// The whole comparison of the folder `root` with the inventory `files`
// (at most 20,000 entries). The tree is walked completely before any file
// is read; files are then hashed on several threads, and when several are
// wrong the error reported is that of the first of them in inventory order.
Result<void> verify_inventory_tree(const std::filesystem::path& root, const base::JsonValue& files);

// Walks `directory` (below or equal to `base`), refusing links, mounts,
// unlisted folders and unlisted entries, and adds the listed entries it
// meets to `found`. Names are never split at a backslash: on this host a
// backslash is part of a name, so such an entry is simply not listed.
Result<void> walk_inventory_tree(const std::filesystem::path& base, const std::filesystem::path& directory,
                                 PathSet& found, const PathSet& listed);

// One file against its entry's `size` and `sha256`.
Result<void> verify_update_file(const std::filesystem::path& path, const base::JsonValue& entry);

// verify_update_file of `root_path / relative` for a caller that holds the
// folder `root` and has checked it and the folders above it: the file is
// opened through the held folder (no link followed, no step out of it or
// onto another mount) and read through `buffer`. When that open fails, the
// full check of the path runs instead, so the text is the one
// verify_update_file gives.
Result<void> verify_update_file_beneath(const platform::UniqueFd& root, const std::filesystem::path& root_path,
                                        const std::filesystem::path& relative, const base::JsonValue& entry,
                                        std::span<char> buffer);

// The `path` texts of validated entries as an ordered set.
PathSet collect_sorted_names(std::span<const base::JsonValue> entries);

}  // namespace velmora::update_state
