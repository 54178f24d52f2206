#pragma once
// File inventories: the `files` arrays of update material, each element a
// FileEntry object. Validation reads parsed JSON and touches no file.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "base/json/value.hpp"
#include "core/result.hpp"

namespace velmora::update_state {

// Largest entry counts the callers allow.
inline constexpr std::size_t kMaxApplicationFiles = 20000;
inline constexpr std::size_t kMaxSkillFiles = 4096;

// Bounds of one file and of a whole inventory.
inline constexpr std::uint64_t kMaxUpdateFileSize = 536870912;       // 512 MiB
inline constexpr std::uint64_t kMaxInventoryTotalSize = 4294967296;  // 4 GiB

// Longest joined path, in UTF-16 units, that fits the classic Windows
// MAX_PATH of 260 units with its terminating null.
inline constexpr std::size_t kMaxRootedPathUnits = 259;

// Checks a whole inventory: 1 to `max` entries, every field of every entry,
// unique paths regardless of case, the total size, and no path that is both
// a file and a folder. Gives the array's elements (a view into `files`).
Result<std::span<const base::JsonValue>> validate_file_inventory(const base::JsonValue& files, std::size_t max);
// The same for a member that may be absent (nullptr counts as absent).
Result<std::span<const base::JsonValue>> validate_file_inventory(const base::JsonValue* files, std::size_t max);

// Proves that every file of the inventory, joined onto `root`, is valid
// Unicode and at most 259 UTF-16 units long.
Result<void> check_update_root_paths(const std::filesystem::path& root, const base::JsonValue& files);

// Stable sort by the `path` text (bytewise); entries without a text path first.
void sort_entries_by_path(base::JsonList& entries);

}  // namespace velmora::update_state
