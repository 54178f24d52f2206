/*
 * Seals a backup by walking its validated file inventory. For each listed file it opens and holds
 * every folder from the file's parent up to "/", requires the folders inside the backup to share
 * the root's mount, then opens the file, rechecks its mount and size, and hashes it against the
 * inventory. Every opened descriptor is moved into one SealedBackup. A set of folders already
 * opened, shared across all entries, keeps a folder from being held twice.
 */
#include "update_recovery/sealed_backup.hpp"

#include <iterator>
#include <set>
#include <span>
#include <string>

#include "platform/files.hpp"
#include "update_recovery/hashed_read.hpp"
#include "update_recovery/identity.hpp"
#include "update_state/files/path_parts.hpp"
#include "update_state/files/reparse.hpp"
#include "update_state/inventory/inventory.hpp"
#include "update_state/inventory/path_safety.hpp"
#include "update_state/json/accessors.hpp"

namespace velmora::update_recovery {
namespace {

// A bind mount or another file system inside the backup stands where the
// copy put something else: it is refused like a link.
std::string reparse_refusal(const std::filesystem::path& path) {
  return "Reparse update path: " + platform::display_path(path);
}

// Holds the folders from the file's parent up to "/"; the first
// `inside_root` of them lie inside the backup and must be on its mount.
Result<void> hold_folders(const std::filesystem::path& file, std::size_t inside_root, std::uint64_t mount_id,
                          std::set<std::filesystem::path>& opened, SealedBackup& seal) {
  // Walks upward one parent at a time until parent_of yields nothing, counting levels from the
  // file's own folder.
  auto folder = update_state::parent_of(file);
  for (std::size_t level = 0; folder; ++level, folder = update_state::parent_of(*folder)) {
    // A folder held for an earlier entry is skipped; its mount was checked then, if it lies inside
    // the backup.
    if (!opened.insert(*folder).second) continue;
    auto handle = platform::open_directory(*folder);
    if (!handle) return fail(update_state::file_error_text(*folder, handle.error()));
    // For a file at a/b/f, inside_root is 2: level 0 (a/b) and level 1 (a) must be on the backup's
    // mount, while level 2, the backup root, and everything above it are held without that check.
    if (level < inside_root) {
      auto info = platform::entry_info(*handle);
      if (!info) return fail(io_error_text(info.error()));
      if (info->mount_id != mount_id) return fail(reparse_refusal(*folder));
    }
    seal.handles.push_back(std::move(*handle));
  }
  return ok();
}

Result<void> seal_file(const std::filesystem::path& full, const JsonValue& entry, std::uint64_t mount_id,
                       SealedBackup& seal) {
  const std::uint64_t size =
      TRY(update_state::require_u64_field(entry, "size", update_state::kMaxUpdateFileSize, true));
  platform::UniqueFd file = TRY(open_file_to_hash(full, "Reparse sealed backup", "Sealed backup size/type mismatch"));
  auto info = platform::entry_info(file);
  if (!info) return fail(io_error_text(info.error()));
  // The file itself must share the root's mount too, so a file mounted over the listed one is
  // refused.
  if (info->mount_id != mount_id) return fail("Reparse sealed backup");
  if (info->size != size) return fail("Sealed backup size/type mismatch");
  const HashedRead read = TRY(read_hashed(file, size, "Sealed backup grew"));
  const std::string_view expected = TRY(update_state::require_string_field(entry, "sha256"));
  // Both the byte count and the digest are compared, so a file that shrank after the size check is
  // refused here as a hash mismatch.
  if (read.total != size || read.digest != expected) return fail("Sealed backup hash mismatch");
  seal.handles.push_back(std::move(file));
  return ok();
}

}  // namespace

SealedBackup::~SealedBackup() {
  // Resetting each handle in turn closes them in the order they were opened.
  for (platform::UniqueFd& handle : handles) handle.reset();
}

Result<SealedBackup> seal_backup(const std::filesystem::path& root, const JsonValue& files) {
  // The whole inventory is validated, capped at kMaxApplicationFiles entries, before anything is
  // opened.
  const auto entries = TRY(update_state::validate_file_inventory(files, update_state::kMaxApplicationFiles));
  TRY(update_state::reject_reparse_path(root));
  // The root's mount id is the reference every inside folder and every file is compared against.
  auto root_info = platform::entry_info(root);
  if (!root_info) return fail(update_state::file_error_text(root, root_info.error()));
  SealedBackup seal;
  std::set<std::filesystem::path> opened;
  for (const JsonValue& entry : entries) {
    const std::string_view path = TRY(update_state::require_string_field(entry, "path"));
    const std::filesystem::path rel = TRY(update_state::safe_update_path(path));
    const std::filesystem::path full = root / rel;
    TRY(update_state::reject_reparse_path(full));
    // Components of the relative path minus one: the folders between the root and the file, e.g. 2
    // for a/b/f and 0 for f.
    const auto inside_root = static_cast<std::size_t>(std::distance(rel.begin(), rel.end())) - 1;
    TRY(hold_folders(full, inside_root, root_info->mount_id, opened, seal));
    TRY(seal_file(full, entry, root_info->mount_id, seal));
  }
  // On any earlier failure the partly filled seal is dropped, which closes what it held.
  return seal;
}

}  // namespace velmora::update_recovery
