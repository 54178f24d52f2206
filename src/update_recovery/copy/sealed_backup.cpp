#include "update_recovery/copy/sealed_backup.hpp"

#include <iterator>
#include <span>
#include <string>

#include "base/json/accessors.hpp"
#include "platform/files/file_reads.hpp"
#include "platform/files/files.hpp"
#include "update_recovery/files/hashed_read.hpp"
#include "update_recovery/files/identity.hpp"
#include "update_state/files/path_parts.hpp"
#include "update_state/files/reparse.hpp"
#include "update_state/inventory/inventory.hpp"
#include "update_state/inventory/parallel_checks.hpp"
#include "update_state/inventory/path_safety.hpp"

namespace velmora::update_recovery {
namespace {

// Threads that hash a backup; the backup lies on one local disk, where more
// readers than this only add contention.
constexpr std::size_t kSealThreads = 8;

// A bind mount or another file system inside the backup stands where the
// copy put something else: it is refused like a link.
std::string reparse_refusal(const std::filesystem::path& path) {
  return "Reparse update path: " + platform::display_path(path);
}

// The backup folder, then each folder above it up to "/", nearest first.
Result<std::vector<platform::UniqueFd>> hold_root_and_above(const std::filesystem::path& root) {
  std::vector<platform::UniqueFd> held;
  for (std::optional<std::filesystem::path> folder = root; folder; folder = update_state::parent_of(*folder)) {
    auto handle = platform::open_directory(*folder);
    if (!handle) return fail(update_state::file_error_text(*folder, handle.error()));
    held.push_back(std::move(*handle));
  }
  return held;
}

// The file opened by its path, step by step, for the text that names what
// stands in the way: a link on the path, a folder of another mount between
// the backup folder and the file (nearest first), a link or a non-file at
// the file itself. Used when the open through the held backup folder failed
// or met another mount; when it finds nothing wrong it gives the file.
Result<platform::UniqueFd> open_checked_by_path(const std::filesystem::path& root, const std::filesystem::path& rel,
                                                std::uint64_t mount_id) {
  const std::filesystem::path full = root / rel;
  TRY(update_state::reject_reparse_path(full));
  const auto inside_root = static_cast<std::size_t>(std::distance(rel.begin(), rel.end())) - 1;
  auto folder = update_state::parent_of(full);
  for (std::size_t level = 0; folder && level < inside_root; ++level, folder = update_state::parent_of(*folder)) {
    auto handle = platform::open_directory(*folder);
    if (!handle) return fail(update_state::file_error_text(*folder, handle.error()));
    auto info = platform::entry_info(*handle);
    if (!info) return fail(io_error_text(info.error()));
    if (info->mount_id != mount_id) return fail(reparse_refusal(*folder));
  }
  platform::UniqueFd file = TRY(open_file_to_hash(full, "Reparse sealed backup", "Sealed backup size/type mismatch"));
  auto info = platform::entry_info(file);
  if (!info) return fail(io_error_text(info.error()));
  if (info->mount_id != mount_id) return fail("Reparse sealed backup");
  return file;
}

// One listed file: opened through the held backup folder (no link, no other
// mount on the way), its length and bytes proved, its identity recorded.
Result<std::string> seal_file(const platform::UniqueFd& held_root, const std::filesystem::path& root,
                              const std::filesystem::path& rel, std::uint64_t mount_id, const JsonValue& entry,
                              std::span<char> buffer) {
  const std::uint64_t size = TRY(base::require_u64_field(entry, "size", update_state::kMaxUpdateFileSize, true));
  auto opened = platform::open_regular_file_beneath(held_root, rel);
  std::optional<platform::EntryInfo> info;
  if (opened) {
    auto found = platform::entry_info(*opened);
    if (!found) return fail(io_error_text(found.error()));
    if (found->mount_id == mount_id) info = *found;
  }
  platform::UniqueFd file;
  if (info) {
    file = std::move(*opened);
  } else {
    file = TRY(open_checked_by_path(root, rel, mount_id));
    auto found = platform::entry_info(file);
    if (!found) return fail(io_error_text(found.error()));
    info = *found;
  }
  if (info->size != size) return fail("Sealed backup size/type mismatch");
  const HashedRead read = TRY(read_hashed(file, size, "Sealed backup grew", buffer));
  const std::string_view expected = TRY(base::require_string_field(entry, "sha256"));
  if (read.total != size || read.digest != expected) return fail("Sealed backup hash mismatch");
  return file_identity_text(file);
}

}  // namespace

SealedBackup::~SealedBackup() {
  for (platform::UniqueFd& handle : handles) handle.reset();
}

Result<SealedBackup> seal_backup(const std::filesystem::path& root, const JsonValue& files) {
  const auto entries = TRY(update_state::validate_file_inventory(files, update_state::kMaxApplicationFiles));
  TRY(update_state::reject_reparse_path(root));
  SealedBackup seal;
  seal.root = root;
  seal.handles = TRY(hold_root_and_above(root));
  auto root_info = platform::entry_info(seal.handles.front());
  if (!root_info) return fail(update_state::file_error_text(root, root_info.error()));

  // The paths first: a bad path fails at its place in inventory order.
  std::vector<Result<std::filesystem::path>> paths;
  paths.reserve(entries.size());
  seal.files.resize(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    paths.push_back(base::require_string_field(entries[i], "path").and_then([&](std::string_view path) {
      seal.files[i].path = std::string(path);
      return update_state::safe_update_path(path);
    }));
  }
  auto sealed = update_state::check_in_parallel(
      entries.size(), kSealThreads,
      [&](std::size_t i) {
        return base::require_u64_field(entries[i], "size", update_state::kMaxUpdateFileSize, true).value_or(0);
      },
      [&](std::size_t i, std::span<char> buffer) -> Result<void> {
        if (!paths[i]) return fail(paths[i].error());
        seal.files[i].identity =
            TRY(seal_file(seal.handles.front(), root, *paths[i], root_info->mount_id, entries[i], buffer));
        return ok();
      });
  if (!sealed) return fail(sealed.error());
  return seal;
}

Result<void> check_sealed_backup(const SealedBackup& seal) {
  if (seal.handles.empty()) return fail("Sealed backup moved: " + platform::display_path(seal.root));
  if (!platform::verify_same_directory(seal.handles.front(), seal.root))
    return fail("Sealed backup moved: " + platform::display_path(seal.root));
  for (const SealedFile& sealed : seal.files) {
    const std::filesystem::path rel = TRY(update_state::safe_update_path(sealed.path));
    auto file = platform::open_regular_file_beneath(seal.handles.front(), rel);
    if (!file) return fail("Sealed backup replaced: " + platform::display_path(seal.root / rel));
    if (TRY(file_identity_text(*file)) != sealed.identity)
      return fail("Sealed backup replaced: " + platform::display_path(seal.root / rel));
  }
  return ok();
}

}  // namespace velmora::update_recovery
