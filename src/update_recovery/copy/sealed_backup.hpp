#pragma once
// Sealing a finished backup: every listed file is verified once more, its
// identity recorded, and the backup folder is kept open together with every
// folder above it for as long as the transaction relies on the backup.
//
// Linux cannot lock writers or renames out with open handles, so holding a
// descriptor per file would protect nothing and would run out of
// descriptors on a large tree. The seal proves the content at the moment it
// is taken and records what it proved: check_sealed_backup tells whether
// every sealed file is still the same file at its place, and the steps that
// later rely on the backup check it again before they use it.

#include <filesystem>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "core/result.hpp"
#include "platform/basics/unique_fd.hpp"

namespace velmora::update_recovery {

using base::JsonList;
using base::JsonObject;
using base::JsonValue;

// One sealed file: its inventory path and the identity ("{device}:{index}")
// of the file whose bytes were proved.
struct SealedFile {
  std::string path;
  std::string identity;
};

// The backup folder's path; the held folders, the backup folder first and then each folder above it up
// to "/", nearest first; and the sealed files in inventory order. Dropping
// it closes the folders in that order. However large the backup, it holds
// one descriptor per level above the backup folder, none per file.
struct SealedBackup {
  std::filesystem::path root;
  std::vector<platform::UniqueFd> handles;
  std::vector<SealedFile> files;

  SealedBackup() = default;
  SealedBackup(SealedBackup&&) noexcept = default;
  SealedBackup& operator=(SealedBackup&&) noexcept = default;
  ~SealedBackup();
};

// Verifies each file of `files` (at most 20,000 entries) below `root`, on
// several threads: "Reparse sealed backup" (a link, or a file mounted over
// the listed one), "Reparse update path: {folder}" (a link or another mount
// on the way down from the root), "Sealed backup size/type mismatch" (a
// folder or other non-file, or another length), "Sealed backup grew",
// "Sealed backup hash mismatch", reparse refusals, system texts. When
// several files are wrong, the text is that of the first in inventory order.
// Unlisted entries are not looked at.
Result<SealedBackup> seal_backup(const std::filesystem::path& root, const JsonValue& files);

// Whether the backup is still the one sealed: the held backup folder is
// still at its path, and every sealed file is still the same file (not a
// copy put in its place) at its path below it. "Sealed backup moved: {path}"
// or "Sealed backup replaced: {path}"; system texts.
Result<void> check_sealed_backup(const SealedBackup& seal);

}  // namespace velmora::update_recovery
