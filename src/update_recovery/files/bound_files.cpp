#include "update_recovery/files/bound_files.hpp"

#include <cerrno>
#include <vector>

#include "platform/basics/environment.hpp"
#include "platform/basics/system_time.hpp"
#include "platform/files/files.hpp"
#include "platform/files/resolved_path.hpp"
#include "update_recovery/files/identity.hpp"
#include "update_state/files/error_text.hpp"
#include "update_state/files/path_parts.hpp"
#include "update_state/files/pinned_directories.hpp"
#include "update_state/files/reparse.hpp"
#include "update_state/files/state_writer.hpp"
#include "update_state/inventory/path_safety.hpp"

namespace velmora::update_recovery {
namespace {

using platform::EntryKind;
using platform::UniqueFd;

std::string errno_text(int code) { return io_error_text(platform::OsError{code, {}}); }

// The last component of a checked relative path: the entry's name in its parent.
std::string entry_name(const std::filesystem::path& relative) { return relative.filename().string(); }

// The folder held as `parent` must still be the one its path leads to before
// anything in it is changed: Linux lets another process move it meanwhile.
Result<void> still_at(const UniqueFd& parent, const std::filesystem::path& path) {
  if (auto same = platform::verify_same_directory(parent, path); !same) return fail(io_error_text(same.error()));
  return ok();
}

std::filesystem::path parent_path_below(const BoundRoot& root, const std::filesystem::path& relative) {
  const std::filesystem::path parent = relative.parent_path();
  return parent.empty() ? root.path : root.path / parent;
}

// The nearest held folder of a pinning, when it is the path's own parent.
const update_state::HeldDirectory* held_parent(const std::vector<update_state::HeldDirectory>& pins,
                                               const std::filesystem::path& path) {
  const auto parent = update_state::parent_of(path);
  if (!parent || pins.empty() || pins.front().path != *parent) return nullptr;
  return &pins.front();
}

bool same_object(const platform::EntryInfo& a, const platform::EntryInfo& b) {
  return a.device == b.device && a.inode == b.inode;
}

}  // namespace

Result<std::optional<std::string>> read_bound_metadata(BoundRoot& root, std::string_view relative,
                                                       std::uint64_t limit) {
  TRY(verify_bound_root(root));
  std::optional<UniqueFd> parent = TRY(open_bound_parent(root, relative));
  if (!parent) return std::optional<std::string>{};
  const std::filesystem::path rel = TRY(update_state::safe_update_path(relative));
  const std::filesystem::path full = root.path / rel;
  TRY(update_state::reject_reparse_path(full));
  // Opened through the held parent, non-blocking: a FIFO or device at the
  // name is refused at once instead of hanging the read.
  auto file = platform::open_regular_file_at(*parent, entry_name(rel));
  if (!file) {
    const platform::OsError& error = file.error();
    if (error.code == ENOENT) return std::optional<std::string>{};
    if (error.link_met()) return fail("Reparse bound metadata");
    if (error.not_regular_file()) return fail("Bound metadata is not a regular file");
    return fail(io_error_text(error));
  }
  auto bytes = platform::read_at_most(*file, limit + 1);
  if (!bytes) return fail(io_error_text(bytes.error()));
  if (bytes->size() > limit) return fail("Bound metadata size limit");
  TRY(verify_bound_root(root));
  return std::optional<std::string>{std::move(*bytes)};
}

Result<void> write_bound_file(BoundRoot& root, std::string_view relative, std::string_view bytes, bool replace) {
  const UniqueFd parent = TRY(require_bound_parent(root, relative));
  const std::filesystem::path rel = TRY(update_state::safe_update_path(relative));
  const std::filesystem::path full = root.path / rel;
  TRY(verify_bound_root(root));
  if (replace) return update_state::write_file_atomically(full, bytes);

  const auto nanos = platform::unix_time_nanos();
  if (!nanos) return fail(update_state::time_error_text());
  const auto pid = static_cast<std::uint64_t>(platform::current_process_id());
  const std::string temp = update_state::temporary_file_name(entry_name(rel), pid, *nanos, "new");
  TRY(still_at(parent, parent_path_below(root, rel)));
  {
    auto file = platform::create_new_file_at(parent, temp);
    if (!file) return fail(io_error_text(file.error()));
    if (auto written = platform::write_file_bytes(*file, bytes); !written) return fail(io_error_text(written.error()));
    if (auto flushed = platform::sync(*file); !flushed) return fail(io_error_text(flushed.error()));
  }
  TRY(verify_bound_root(root));
  return move_recovery_entry(parent_path_below(root, rel) / temp, full, std::nullopt);
}

Result<void> create_bound_directory(BoundRoot& root, std::string_view relative) {
  {
    const UniqueFd parent = TRY(require_bound_parent(root, relative));
    const std::filesystem::path rel = TRY(update_state::safe_update_path(relative));
    const std::filesystem::path full = root.path / rel;
    TRY(update_state::reject_reparse_path(full));
    if (!platform::path_exists(full)) {
      TRY(still_at(parent, parent_path_below(root, rel)));
      if (auto made = platform::make_directory_at(parent, entry_name(rel)); !made)
        return fail(io_error_text(made.error()));
      // The new folder must survive a crash like the files later put in it.
      if (auto flushed = platform::sync(parent); !flushed) return fail(io_error_text(flushed.error()));
    }
  }
  // Opening "<relative>/ownership"'s parent holds the folder itself.
  std::string child(relative);
  child += "/ownership";
  { const UniqueFd held = TRY(require_bound_parent(root, child)); }
  return verify_bound_root(root);
}

Result<void> create_single_directory(const std::filesystem::path& parent, std::string_view name) {
  auto folder = platform::open_directory(parent);
  if (!folder) return fail(io_error_text(folder.error()));
  if (auto made = platform::make_directory_at(*folder, name); !made) return fail(io_error_text(made.error()));
  if (auto flushed = platform::sync(*folder); !flushed) return fail(io_error_text(flushed.error()));
  return ok();
}

Result<void> remove_bound_entry(BoundRoot& root, std::string_view relative) {
  const UniqueFd parent = TRY(require_bound_parent(root, relative));
  TRY(verify_bound_root(root));
  const std::filesystem::path rel = TRY(update_state::safe_update_path(relative));
  TRY(still_at(parent, parent_path_below(root, rel)));
  if (auto removed = platform::unlink_file_at(parent, entry_name(rel)); !removed)
    return fail(io_error_text(removed.error()));
  return ok();
}

Result<void> move_bound_entry(BoundRoot& source, std::string_view source_relative, BoundRoot& destination,
                              std::string_view destination_relative, const std::optional<std::string>& source_identity,
                              const std::optional<std::string>& source_parent_identity,
                              const std::optional<std::string>& destination_parent_identity) {
  {
    const UniqueFd source_parent = TRY(require_bound_parent(source, source_relative));
    const UniqueFd destination_parent = TRY(require_bound_parent(destination, destination_relative));
    // A failed identity query counts as a difference.
    if (source_parent_identity) {
      auto identity = file_identity_text(source_parent);
      if (!identity || *identity != *source_parent_identity) return fail("Recovery source parent identity changed");
    }
    if (destination_parent_identity) {
      auto identity = file_identity_text(destination_parent);
      if (!identity || *identity != *destination_parent_identity)
        return fail("Recovery publication parent identity changed");
    }
    TRY(verify_bound_root(source));
    TRY(verify_bound_root(destination));
  }
  const std::filesystem::path from = source.path / TRY(update_state::safe_update_path(source_relative));
  const std::filesystem::path to = destination.path / TRY(update_state::safe_update_path(destination_relative));
  return move_recovery_entry(from, to, source_identity);
}

Result<void> move_recovery_entry(const std::filesystem::path& source, const std::filesystem::path& destination,
                                 const std::optional<std::string>& expected_identity) {
  const std::vector<update_state::HeldDirectory> source_pins = TRY(update_state::pin_parent_directories(source));
  const std::vector<update_state::HeldDirectory> destination_pins =
      TRY(update_state::pin_parent_directories(destination));
  TRY(update_state::reject_reparse_path(source));
  // Anything at all, a link included, occupies the destination; its folders
  // must be free of links.
  if (platform::entry_info(destination)) return fail("Recovery destination is occupied");
  TRY(update_state::reject_reparse_path(destination));

  auto opened = platform::open_entry(source);
  if (!opened) {
    if (opened.error().link_met()) return fail("Reparse move source");
    return fail(io_error_text(opened.error()));
  }
  auto info = platform::entry_info(*opened);
  if (!info) return fail(io_error_text(info.error()));
  if (info->kind == EntryKind::symlink) return fail("Reparse move source");
  if (expected_identity) {
    auto identity = file_identity_text(*opened);
    if (!identity || *identity != *expected_identity) return fail("Recovery source identity changed");
  }

  // Linux renames names, not open handles: the rename goes through the held
  // parents, which must still be where the paths lead, and the name must
  // still denote the object that was opened and checked.
  const update_state::HeldDirectory* from_dir = held_parent(source_pins, source);
  const update_state::HeldDirectory* to_dir = held_parent(destination_pins, destination);
  if (from_dir == nullptr || to_dir == nullptr) return fail(errno_text(ENOENT));
  const auto from_name = update_state::file_name_of(source);
  const auto to_name = update_state::file_name_of(destination);
  if (!from_name || !to_name) return fail(errno_text(EINVAL));
  TRY(still_at(from_dir->fd, from_dir->path));
  TRY(still_at(to_dir->fd, to_dir->path));
  auto named = platform::entry_info_at(from_dir->fd, *from_name);
  if (!named || !same_object(*named, *info)) return fail("Recovery source identity changed");

  if (auto moved =
          platform::rename_at(from_dir->fd, *from_name, to_dir->fd, *to_name, platform::RenameMode::no_replace);
      !moved) {
    if (moved.error().already_exists()) return fail("Recovery destination is occupied");
    return fail(io_error_text(moved.error()));
  }
  // Between the last look at the name and the rename another process can
  // put a different object under the source name; the rename then moved
  // that one. It goes back where it was found and the move is refused.
  auto arrived = platform::entry_info_at(to_dir->fd, *to_name);
  if (!arrived || !same_object(*arrived, *info)) {
    if (arrived)
      (void)platform::rename_at(to_dir->fd, *to_name, from_dir->fd, *from_name, platform::RenameMode::no_replace);
    return fail("Recovery moved entry is not the checked one");
  }
  // The rename is durable only once both folders are flushed.
  if (auto flushed = platform::sync(to_dir->fd); !flushed) return fail(io_error_text(flushed.error()));
  if (from_dir->path != to_dir->path) {
    if (auto flushed = platform::sync(from_dir->fd); !flushed) return fail(io_error_text(flushed.error()));
  }
  return ok();
}

}  // namespace velmora::update_recovery
