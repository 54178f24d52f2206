#pragma once
// Sealing a finished backup: every listed file is verified once more and
// kept open, together with every folder above it, for as long as the
// transaction relies on the backup.
//
// Linux cannot lock writers or renames out with open handles: the seal
// proves the content at the moment it is taken and keeps the objects
// themselves reachable; the steps that later rely on the backup check it
// again before they use it.

#include <filesystem>
#include <vector>

#include "core/result.hpp"
#include "platform/unique_fd.hpp"
#include "update_state/json/value.hpp"

namespace velmora::update_recovery {

using update_state::JsonList;
using update_state::JsonObject;
using update_state::JsonValue;

// The held descriptors in the order they were opened: for each entry, the
// folders from the file's parent up to "/" not held before, nearest first,
// then the file. Dropping it closes them in that order.
struct SealedBackup {
  std::vector<platform::UniqueFd> handles;

  SealedBackup() = default;
  SealedBackup(SealedBackup&&) noexcept = default;
  SealedBackup& operator=(SealedBackup&&) noexcept = default;
  ~SealedBackup();
};

// Verifies each file of `files` (at most 20,000 entries) below `root`:
// "Reparse sealed backup" (a link, or a file mounted over the listed one),
// "Reparse update path: {folder}" (a link or another mount on the way down
// from the root), "Sealed backup size/type mismatch" (a folder or
// other non-file, or another length), "Sealed backup grew", "Sealed backup
// hash mismatch", reparse refusals, system texts. Unlisted entries are not
// looked at.
Result<SealedBackup> seal_backup(const std::filesystem::path& root, const JsonValue& files);

}  // namespace velmora::update_recovery
