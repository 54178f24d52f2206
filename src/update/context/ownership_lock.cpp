/*
 * Takes ownership lock files so that the file locked is the one inside a directory that is held
 * open. A lock path is refused if it runs through a link, its existing ancestors are pinned open,
 * and the file is opened and locked relative to the nearest held descriptor. merge_ownership_locks
 * folds one lock into another so that a single value carries several files. lock_profile_dir
 * resolves a profile folder to the lock file beside it.
 */
#include "update/context/ownership_lock.hpp"

#include <cerrno>
#include <string>

#include "base/text/utf8.hpp"
#include "platform/files/files.hpp"
#include "platform/files/lock_file.hpp"
#include "platform/files/resolved_path.hpp"
#include "update_state/files/layout.hpp"
#include "update_state/files/path_parts.hpp"
#include "update_state/files/pinned_directories.hpp"
#include "update_state/files/reparse.hpp"

namespace velmora::update {
namespace {

namespace fs = std::filesystem;
namespace layout = update_state::layout;
using update_state::file_name_of;
using update_state::parent_of;

std::string unavailable(const fs::path& lock_path, const std::string& error) {
  return "Update ownership unavailable: " + platform::display_path(lock_path) + ": " + error;
}

// The lock file is opened through the held parent, so the file locked is the
// one in the directory that was checked and pinned.
platform::OsResult<platform::UniqueFd> open_in_held_parent(const fs::path& lock_path,
                                                           const std::vector<update_state::HeldDirectory>& held) {
  const auto parent = parent_of(lock_path);
  const auto name = file_name_of(lock_path);
  // A path with no final name is reported as EINVAL.
  if (!name) return std::unexpected(platform::OsError{EINVAL, {}});
  // The nearest held directory must be the lock's own parent. If the parent is missing, the first
  // held entry is some other ancestor or there is none, and that is reported as ENOENT.
  if (!parent || held.empty() || held.front().path != *parent)
    return std::unexpected(platform::OsError{ENOENT, {}});  // the parent does not exist
  return platform::open_exclusive_lock_at(held.front().fd, *name);
}

}  // namespace

Result<OwnershipLock> take_ownership_lock(const fs::path& lock_path) {
  TRY(update_state::reject_reparse_path(lock_path));
  std::vector<update_state::HeldDirectory> ancestors = TRY(update_state::pin_parent_directories(lock_path));
  // The ancestors are moved into the lock only after the file opens. An early return destroys the
  // local vector and closes them.
  auto file = open_in_held_parent(lock_path, ancestors);
  if (!file) return fail(unavailable(lock_path, file.error().text()));
  OwnershipLock lock;
  lock.path = lock_path;
  lock.file = std::move(*file);
  lock.ancestors = std::move(ancestors);
  return lock;
}

// The other lock's own file goes first, then its earlier merged files in order, and its ancestors
// are appended after base's. Example: merging owner.lock into the beside lock gives merged =
// [owner.lock].
OwnershipLock merge_ownership_locks(OwnershipLock base, OwnershipLock other) {
  base.merged.push_back(HeldLockFile{std::move(other.path), std::move(other.file)});
  for (HeldLockFile& merged : other.merged) base.merged.push_back(std::move(merged));
  for (update_state::HeldDirectory& ancestor : other.ancestors) base.ancestors.push_back(std::move(ancestor));
  return base;
}

Result<OwnershipLock> lock_profile_dir(const fs::path& profile_dir) {
  TRY(update_state::reject_reparse_path(profile_dir));
  fs::path resolved;
  // Same resolution as the install root: an existing folder is canonicalized whole, and a missing
  // one becomes its canonical parent plus its name.
  if (platform::path_exists(profile_dir)) {
    auto canonical = platform::canonical_path(profile_dir);
    if (!canonical) return fail(canonical.error().text());
    resolved = std::move(*canonical);
  } else {
    const auto parent = parent_of(profile_dir);
    if (!parent) return fail("No profile parent");
    auto canonical = platform::canonical_path(*parent);
    if (!canonical) return fail(canonical.error().text());
    const auto name = file_name_of(profile_dir);
    if (!name) return fail("No profile name");
    resolved = *canonical / *name;
  }
  // The reparse check runs twice, once on the path as given and once on the path as resolved.
  TRY(update_state::reject_reparse_path(resolved));
  const auto parent = parent_of(resolved);
  if (!parent) return fail("No profile parent");
  const auto name = file_name_of(resolved);
  if (!name || !base::is_valid_utf8(*name)) return fail("Non-Unicode profile");
  // Uses the data-lock suffix, so this is the same file a desktop opened on that folder holds, and
  // the two exclude each other.
  return take_ownership_lock(layout::lock_file_beside(*parent, *name, layout::kDataLockSuffix));
}

}  // namespace velmora::update
