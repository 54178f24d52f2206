#include "update_recovery/sealed_backup.hpp"

#include <cerrno>
#include <set>
#include <span>
#include <string>

#include "platform/files.hpp"
#include "platform/pipe_io.hpp"
#include "update_recovery/identity.hpp"
#include "update_state/files/path_parts.hpp"
#include "update_state/files/reparse.hpp"
#include "update_state/inventory/inventory.hpp"
#include "update_state/inventory/path_safety.hpp"
#include "update_state/json/accessors.hpp"
#include "update_state/json/sha256.hpp"

namespace velmora::update_recovery {
namespace {

constexpr std::size_t kSealBlock = 65'536;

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

Result<void> seal_file(const std::filesystem::path& full, const JsonValue& entry, std::span<char> buffer,
                       SealedBackup& seal) {
  const std::uint64_t size = TRY(update_state::require_u64_field(entry, "size", update_state::kMaxUpdateFileSize, true));
  // Non-blocking and checked on the handle: a FIFO is refused, never read.
  auto file = platform::open_regular_file(full);
  if (!file) {
    const platform::OsError& error = file.error();
    if (error.link_met()) return fail("Reparse sealed backup");
    if (error.code == EISDIR || error.code == 0) return fail("Sealed backup size/type mismatch");
    return fail(io_error_text(error));
  }
  auto info = platform::entry_info(*file);
  if (!info) return fail(io_error_text(info.error()));
  if (info->size != size) return fail("Sealed backup size/type mismatch");
  update_state::Sha256 hasher;
  std::uint64_t total = 0;
  while (true) {
    auto read = platform::read_some(*file, buffer);
    if (!read) return fail(io_error_text(platform::OsError{read.error(), {}}));
    if (*read == 0) break;
    total += *read;
    if (total > size) return fail("Sealed backup grew");
    hasher.update(std::string_view(buffer.data(), *read));
  }
  const std::string digest = hasher.finish_hex();
  const std::string_view expected = TRY(update_state::require_string_field(entry, "sha256"));
  if (total != size || digest != expected) return fail("Sealed backup hash mismatch");
  seal.handles.push_back(std::move(*file));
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
  std::vector<char> buffer(kSealBlock);
  for (const JsonValue& entry : entries) {
    const std::string_view path = TRY(update_state::require_string_field(entry, "path"));
    const std::filesystem::path full = root / TRY(update_state::safe_update_path(path));
    TRY(update_state::reject_reparse_path(full));
    TRY(hold_folders(full, opened, seal));
    TRY(seal_file(full, entry, std::span<char>(buffer), seal));
  }
  return seal;
}

}  // namespace velmora::update_recovery
