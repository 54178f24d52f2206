/*
 * Holds open folder handles for a run of copies, and copies one verified file. FolderChain caches
 * directory descriptors by path, opening each through its held parent and evicting the least
 * recently used beyond kHeldFolders, never an ancestor of the folder being opened. CopyFolders
 * owns a non-creating chain for sources and a creating one for destinations, and keeps one folder
 * per device written so flush_written syncs each file system once. copy_verified_file_in checks
 * the source, creates the destination, streams and hashes the bytes, and compares them with the
 * entry.
 */
#include "update_recovery/copy/copy_folders.hpp"

#include <string>

#include "base/json/accessors.hpp"
#include "platform/files/duplicate_fd.hpp"
#include "platform/files/files.hpp"
#include "update_recovery/files/hashed_read.hpp"
#include "update_recovery/files/identity.hpp"
#include "update_state/files/path_parts.hpp"
#include "update_state/files/reparse.hpp"
#include "update_state/inventory/inventory.hpp"

namespace velmora::update_recovery {
namespace {

std::string reparse_refusal(const std::filesystem::path& path) {
  return "Reparse update path: " + platform::display_path(path);
}

// No link stands at `name` in the held folder: the per-file part of the
// path check once the folder itself has been checked and pinned.
Result<void> refuse_link_at(const platform::UniqueFd& folder, const std::string& name,
                            const std::filesystem::path& path) {
  auto info = platform::entry_info_at(folder, name);
  if (info && info->kind == platform::EntryKind::symlink) return fail(reparse_refusal(path));
  if (!info && !info.error().not_found()) return fail(io_error_text(info.error()));
  return ok();
}

}  // namespace

// The returned pointer stays valid until a later call on this chain evicts its entry; std::map
// leaves other entries in place on insert and erase.
Result<const platform::UniqueFd*> FolderChain::folder(const std::filesystem::path& path) {
  if (auto found = held_.find(path); found != held_.end()) {
    // The folders above it were used with it and are held too.
    for (auto above = update_state::parent_of(path); above; above = update_state::parent_of(*above)) {
      // Ancestors take the current clock value and the folder the next one. For example, with
      // clock_ at 10 the ancestors get 10 and the folder 11.
      if (auto held = held_.find(*above); held != held_.end()) held->second.last_use = clock_;
    }
    found->second.last_use = ++clock_;
    return &found->second.fd;
  }
  const auto parent = update_state::parent_of(path);
  const auto name = update_state::file_name_of(path);
  platform::UniqueFd fd;
  if (!parent || !name) {
    // The top of the chain ("/", or a bare name below the working folder).
    TRY(update_state::reject_reparse_path(path));
    auto top = create_ ? platform::open_or_create_directories(path) : platform::open_directory(path);
    if (!top) {
      if (top.error().not_directory()) return fail("Invalid recovery parent handle");
      return fail(update_state::file_error_text(path, top.error()));
    }
    fd = std::move(*top);
  } else {
    // The recursion opens or reuses the parent first, so a chain is opened top down, each folder
    // relative to the held one above it.
    const platform::UniqueFd& above = *TRY(folder(*parent));
    fd = TRY(open_below(above, path, *name));
  }
  // Eviction skips every ancestor of `path`, so the parent handle just used stays held and open.
  forget_least_used(path);
  Held& held = held_[path];
  held.fd = std::move(fd);
  held.last_use = ++clock_;
  return &held.fd;
}

Result<platform::UniqueFd> FolderChain::open_below(const platform::UniqueFd& parent, const std::filesystem::path& path,
                                                   const std::string& name) {
  auto opened = platform::open_directory_at(parent, name);
  // Only a missing entry is created. An already_exists from make_directory_at, from an entry made
  // since the open, is accepted and the open repeated.
  if (!opened && opened.error().not_found() && !opened.error().not_directory() && create_) {
    if (auto made = platform::make_directory_at(parent, name); !made && !made.error().already_exists())
      return fail(update_state::file_error_text(path, made.error()));
    // The new entry must survive a crash as well as the files put in it.
    if (flush_ == CopyFlush::this_file) {
      // Syncing the parent makes the new folder's entry durable before files go into it.
      if (auto flushed = platform::sync(parent); !flushed) return fail(io_error_text(flushed.error()));
    }
    opened = platform::open_directory_at(parent, name);
  }
  if (opened) return std::move(*opened);
  if (opened.error().link_met()) return fail("Reparse update path: " + platform::display_path(path));
  if (opened.error().not_directory()) return fail("Invalid recovery parent handle");
  return fail(io_error_text(opened.error()));
}

void FolderChain::forget_least_used(const std::filesystem::path& keep) {
  while (held_.size() >= kHeldFolders) {
    auto oldest = held_.end();
    for (auto it = held_.begin(); it != held_.end(); ++it) {
      // Never a folder above the one being opened: it is in use.
      const bool above = keep.native().starts_with(it->first.native()) &&
                         (keep.native().size() == it->first.native().size() ||
                          keep.native()[it->first.native().size()] == '/' || it->first.native().ends_with('/'));
      if (above) continue;
      if (oldest == held_.end() || it->second.last_use < oldest->second.last_use) oldest = it;
    }
    // When every held folder is an ancestor of `keep`, nothing can go, and the map may grow past
    // kHeldFolders.
    if (oldest == held_.end()) return;
    held_.erase(oldest);
  }
}

Result<const platform::UniqueFd*> CopyFolders::source_folder(const std::filesystem::path& source) {
  const auto parent = update_state::parent_of(source);
  if (!parent) return fail("No recovery parent");
  return sources_.folder(*parent);
}

Result<const platform::UniqueFd*> CopyFolders::destination_folder(const std::filesystem::path& destination) {
  const auto parent = update_state::parent_of(destination);
  if (!parent) return fail("No recovery parent");
  if (!update_state::file_name_of(destination)) return fail("No recovery destination parent");
  const platform::UniqueFd* folder = TRY(destinations_.folder(*parent));
  TRY(remember_written(*folder));
  return folder;
}

Result<void> CopyFolders::remember_written(const platform::UniqueFd& folder) {
  auto info = platform::entry_info(folder);
  if (!info) return fail(io_error_text(info.error()));
  // Only the first folder seen on each device is kept, as its own reopened handle, so it outlives
  // eviction from the chain.
  if (written_.contains(info->device)) return ok();
  auto kept = platform::reopen_directory(folder);
  if (!kept) return fail(io_error_text(kept.error()));
  written_.emplace(info->device, std::move(*kept));
  return ok();
}

Result<void> CopyFolders::flush_written() {
  for (auto& [device, folder] : written_) {
    if (auto flushed = platform::sync_file_system(folder); !flushed) return fail(io_error_text(flushed.error()));
  }
  // The list is cleared only when every sync succeeded; a failed sync returns with all devices
  // still listed.
  written_.clear();
  return ok();
}

Result<void> copy_verified_file_in(CopyFolders& folders, const std::filesystem::path& source,
                                   const std::filesystem::path& destination, const base::JsonValue& entry,
                                   std::span<char> buffer) {
  const platform::UniqueFd& source_folder = *TRY(folders.source_folder(source));
  const std::string source_name = update_state::file_name_of(source).value_or("");
  // The link, type and size checks on the source all run before the destination is touched. So a
  // bad source leaves no destination file.
  TRY(refuse_link_at(source_folder, source_name, source));
  auto input = platform::open_regular_file_at(source_folder, source_name);
  if (!input) {
    if (input.error().link_met()) return fail("Reparse recovery source");
    if (input.error().not_regular_file()) return fail("Recovery source is not a regular file");
    return fail(io_error_text(input.error()));
  }
  const std::uint64_t size = TRY(base::require_u64_field(entry, "size", update_state::kMaxUpdateFileSize, true));
  auto info = platform::entry_info(*input);
  if (!info) return fail(io_error_text(info.error()));
  if (info->size != size)
    return fail("Update size mismatch: " + platform::display_path(source) + " (expected " + std::to_string(size) +
                " bytes, found " + std::to_string(info->size) + ")");

  const platform::UniqueFd& destination_folder = *TRY(folders.destination_folder(destination));
  const std::string destination_name = update_state::file_name_of(destination).value_or("");
  TRY(refuse_link_at(destination_folder, destination_name, destination));
  auto output = platform::create_new_file_at(destination_folder, destination_name);
  if (!output) return fail(io_error_text(output.error()));

  // Each block is written as it is read and hashed. read_hashed is given `size` and the text
  // "Recovery source grew".
  const HashedRead copied =
      TRY(read_hashed(*input, size, "Recovery source grew", buffer, [&](std::string_view block) -> Result<void> {
        if (auto written = platform::write_file_bytes(*output, block); !written)
          return fail(io_error_text(written.error()));
        return ok();
      }));
  const std::string_view expected = TRY(base::require_string_field(entry, "sha256"));
  // Both the byte count and the digest must match the entry, so a source that shrank during the
  // copy fails too.
  if (copied.total != size || copied.digest != expected)
    return fail("Update hash mismatch: " + platform::display_path(source));
  // Under CopyFlush::with_run the file reaches the disk only with the run's flush_written.
  if (folders.flush() == CopyFlush::this_file) {
    if (auto flushed = platform::sync(*output); !flushed) return fail(io_error_text(flushed.error()));
  }
  return ok();
}

}  // namespace velmora::update_recovery
