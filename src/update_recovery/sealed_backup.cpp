#include "update_recovery/sealed_backup.hpp"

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

Result<void> hold_folders(const std::filesystem::path& file, std::set<std::filesystem::path>& opened,
                          SealedBackup& seal) {
  auto folder = update_state::parent_of(file);
  while (folder) {
    if (opened.insert(*folder).second) {
      auto handle = platform::open_directory(*folder);
      if (!handle) return fail(update_state::file_error_text(*folder, handle.error()));
      seal.handles.push_back(std::move(*handle));
    }
    folder = update_state::parent_of(*folder);
  }
  return ok();
}

Result<void> seal_file(const std::filesystem::path& full, const JsonValue& entry, SealedBackup& seal) {
  const std::uint64_t size = TRY(update_state::require_u64_field(entry, "size", update_state::kMaxUpdateFileSize, true));
  platform::UniqueFd file = TRY(open_file_to_hash(full, "Reparse sealed backup", "Sealed backup size/type mismatch"));
  auto info = platform::entry_info(file);
  if (!info) return fail(io_error_text(info.error()));
  if (info->size != size) return fail("Sealed backup size/type mismatch");
  const HashedRead read = TRY(read_hashed(file, size, "Sealed backup grew"));
  const std::string_view expected = TRY(update_state::require_string_field(entry, "sha256"));
  if (read.total != size || read.digest != expected) return fail("Sealed backup hash mismatch");
  seal.handles.push_back(std::move(file));
  return ok();
}

}  // namespace

SealedBackup::~SealedBackup() {
  for (platform::UniqueFd& handle : handles) handle.reset();
}

Result<SealedBackup> seal_backup(const std::filesystem::path& root, const JsonValue& files) {
  const auto entries = TRY(update_state::validate_file_inventory(files, update_state::kMaxApplicationFiles));
  SealedBackup seal;
  std::set<std::filesystem::path> opened;
  for (const JsonValue& entry : entries) {
    const std::string_view path = TRY(update_state::require_string_field(entry, "path"));
    const std::filesystem::path full = root / TRY(update_state::safe_update_path(path));
    TRY(update_state::reject_reparse_path(full));
    TRY(hold_folders(full, opened, seal));
    TRY(seal_file(full, entry, seal));
  }
  return seal;
}

}  // namespace velmora::update_recovery
