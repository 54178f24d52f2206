#pragma once
// What one helper run holds until it releases: the updater context opened
// in installer mode with its lock files, the data-directory guards in the
// order they were taken, the keys of the directories already claimed, and
// the lock of the legacy profile folder. A desktop takes the same lock files
// and guards, so the two exclude each other.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backend/data_dir.hpp"
#include "core/result.hpp"
#include "update/context/updater_context.hpp"

namespace velmora::installer_host {

struct HelperOwnership {
  std::optional<update::UpdaterContext> context;
  std::vector<backend::DataDirGuard> guards;  // in the order taken
  std::set<std::string> claimed;
  std::optional<update::OwnershipLock> legacyLock;
};

// Claims `path` once: its key (its text, invalid bytes as U+FFFD, ASCII
// letters lowered) is added and its guard taken; a key already claimed
// takes nothing. The guard's error text is passed on.
Result<void> claim_data_dir_ownership(std::set<std::string>& claimed, std::vector<backend::DataDirGuard>& guards,
                                      const std::filesystem::path& path);

// What the claims found out about the legacy profile folder, for prepare.
struct LegacyClaims {
  bool legacyPresent = false;  // an existing folder, looked at only while the data directory is not overridden
  bool variableUnset = false;  // PELLOMAR_DATA_DIR unset or empty
  std::filesystem::path legacyDir;
};

// The claims after the context is open: the data root as given and in its
// canonical form, then (only while PELLOMAR_DATA_DIR is unset or empty) the
// legacy profile lock and the legacy folder's guards. Texts: "No data
// parent", the system's text of a failed canonicalization, the lock's and
// the guards' texts.
Result<LegacyClaims> claim_helper_ownership(HelperOwnership& ownership);

// Drops the context (its lock files), each guard in the order taken, the
// legacy lock; then writes released.ok. Fails with the system's text of
// that write only (everything is dropped by then).
Result<void> release_installer_helper(HelperOwnership ownership, const std::filesystem::path& control_dir);

}  // namespace velmora::installer_host
