#pragma once
// The folders and files of an update transaction, and the few folder
// operations it needs: creation with ancestors and a rename
// that never replaces and is flushed to disk before it counts as done.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace velmora::update {

// The folders one transaction owns, named from the layout: the previous
// release's backup (.updates/tx/previous), the health workspace of `tx_id`
// (.updates/health/<tx_id>) and its skill staging slot
// (<data>/skill-store/staging/<tx_id>).
std::filesystem::path previous_folder(const std::filesystem::path& install_root);
std::filesystem::path health_workspace(const std::filesystem::path& install_root, std::string_view tx_id);
std::filesystem::path skill_staging_folder(const std::filesystem::path& data_root, std::string_view tx_id);

// Creates the folder and its missing ancestors (an existing folder is
// fine). The system's error text on failure.
Result<void> create_folders(const std::filesystem::path& path);

// Renames the entry `from` to `to` on the same volume, refusing to replace
// anything at `to`; both parents are flushed afterwards. No copy ever stands
// in for it. The system's error text on failure.
Result<void> rename_folder(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes one file (not a folder); an absent file is an error.
Result<void> remove_file(const std::filesystem::path& path);

// Whole seconds and nanoseconds since 1970 from the system clock, or the
// clock's error text when it stands before 1970.
Result<std::uint64_t> unix_seconds();
Result<std::uint64_t> unix_nanos();

}  // namespace velmora::update
