/*
 * Binds a recovery root by pinning its ancestors, opening the folder without following links and
 * matching its identity. Every later step re-checks both the held descriptor and the path against
 * the recorded identity. open_bound_parent is the hub: it verifies the root before and after
 * opening a parent, reopens the parent as a directory and keeps a duplicate in root.parents. The
 * other lookups are built on it, so each of them repeats the root check.
 */
#include "update_recovery/files/bound_root.hpp"

#include "platform/files/duplicate_fd.hpp"
#include "platform/files/resolved_path.hpp"
#include "update_recovery/files/identity.hpp"
#include "update_state/files/reparse.hpp"
#include "update_state/inventory/path_safety.hpp"

namespace velmora::update_recovery {
namespace {

using platform::EntryKind;
using platform::UniqueFd;

constexpr const char* kIdentityChanged = "Recovery bound root identity changed";

}  // namespace

BoundRoot::~BoundRoot() {
  handle.reset();
  pinned.clear();
  parents.clear();
}

Result<BoundRoot> bind_root(const std::filesystem::path& path, const std::string& expected) {
  // The child name is never created: it only makes the root the nearest
  // ancestor that the pinning holds.
  std::vector<update_state::HeldDirectory> pinned = TRY(update_state::pin_parent_directories(path / "ownership"));
  TRY(update_state::reject_reparse_path(path));
  auto handle = platform::open_entry(path);
  if (!handle) {
    // The reparse check passed just before, so a link met here was put in place between the check
    // and the open.
    if (handle.error().link_met()) return fail("Reparse bound root");
    return fail(io_error_text(handle.error()));
  }
  auto info = platform::entry_info(*handle);
  if (!info) return fail(io_error_text(info.error()));
  if (info->kind == EntryKind::symlink) return fail("Reparse bound root");
  // Anything other than a folder at the root path is reported as an identity change, not as a type
  // error.
  if (info->kind != EntryKind::directory) return fail(kIdentityChanged);
  const std::string identity = TRY(file_identity_text(*handle));
  if (identity != expected) return fail(kIdentityChanged);

  BoundRoot root;
  root.path = path;
  root.identity = expected;
  root.handle = std::move(*handle);
  root.pinned = std::move(pinned);
  // Checks the path once more after the open, so a folder swapped in between the open and the
  // identity read fails here.
  TRY(verify_bound_root(root));
  return root;
}

Result<void> verify_bound_root(const BoundRoot& root) {
  const std::string held = TRY(file_identity_text(root.handle));
  auto at_path = update_state::directory_identity(root.path);
  if (!at_path) {
    // The folder is held, so an empty path means it was moved or deleted:
    // the path no longer leads to the recorded root.
    auto info = platform::entry_info(root.path);
    // directory_identity failed, so entry_info on the same path tells the cases apart: not found
    // means the root moved or vanished, and any other failure passes on directory_identity's own
    // error.
    if (!info && info.error().not_found()) return fail(kIdentityChanged);
    return fail(std::move(at_path).error());
  }
  // Both must match: if the root is renamed away and a new folder is made under its name, the held
  // handle still matches but at_path does not.
  if (held != root.identity || *at_path != root.identity) return fail(kIdentityChanged);
  return ok();
}

Result<std::optional<UniqueFd>> open_bound_parent(BoundRoot& root, std::string_view relative) {
  TRY(verify_bound_root(root));
  const std::filesystem::path rel = TRY(update_state::safe_update_path(relative));
  const std::filesystem::path parent = rel.parent_path();
  // For "a.txt" the parent part is empty and the root itself is opened; for "x/y/a.txt" it is
  // root/x/y.
  const std::filesystem::path full_parent = parent.empty() ? root.path : root.path / parent;
  TRY(update_state::reject_reparse_path(full_parent));
  auto handle = platform::open_entry(full_parent);
  if (!handle) {
    if (handle.error().not_found()) {
      // Verifies before reporting absence, so a parent that is missing because the root was moved
      // is reported as an identity change.
      TRY(verify_bound_root(root));
      return std::optional<UniqueFd>{};
    }
    if (handle.error().link_met()) return fail("Reparse bound parent");
    return fail(io_error_text(handle.error()));
  }
  auto info = platform::entry_info(*handle);
  if (!info) return fail(io_error_text(info.error()));
  if (info->kind == EntryKind::symlink) return fail("Reparse bound parent");
  if (info->kind != EntryKind::directory) return fail("Bound parent is not a directory");
  // Reopened through the handle itself (no second lookup), so that files can
  // be created in it and it can be flushed.
  auto directory = platform::reopen_directory(*handle);
  if (!directory) return fail(io_error_text(directory.error()));
  handle = std::move(directory);
  // The copy keeps the folder held for the root's lifetime, even after the caller closes the
  // returned descriptor.
  auto copy = platform::duplicate_fd(*handle);
  if (!copy) return fail(io_error_text(copy.error()));
  root.parents.push_back(std::move(*copy));
  // A root replaced while the parent was being opened is caught here, before the parent is handed
  // out.
  TRY(verify_bound_root(root));
  return std::optional<UniqueFd>{std::move(*handle)};
}

Result<UniqueFd> require_bound_parent(BoundRoot& root, std::string_view relative) {
  std::optional<UniqueFd> parent = TRY(open_bound_parent(root, relative));
  if (!parent) return fail("Bound parent is absent");
  return std::move(*parent);
}

Result<std::string> bound_parent_identity(BoundRoot& root, std::string_view relative) {
  const UniqueFd parent = TRY(require_bound_parent(root, relative));
  return file_identity_text(parent);
}

Result<std::optional<std::string>> bound_entry_identity(BoundRoot& root, std::string_view relative) {
  // The returned descriptor is dropped here, but its copy stays in root.parents. The call also
  // verifies the root and turns an absent parent into an empty result.
  if (!TRY(open_bound_parent(root, relative))) return std::optional<std::string>{};
  const std::filesystem::path full = root.path / TRY(update_state::safe_update_path(relative));
  TRY(update_state::reject_reparse_path(full));
  // An entry that cannot be examined at all counts as absent.
  if (!platform::path_exists(full)) return std::optional<std::string>{};
  std::string identity = TRY(recovery_identity(full));
  TRY(verify_bound_root(root));
  return std::optional<std::string>{std::move(identity)};
}

Result<void> verify_bound_roots(std::initializer_list<const BoundRoot*> roots) {
  for (const BoundRoot* root : roots) TRY(verify_bound_root(*root));
  return ok();
}

}  // namespace velmora::update_recovery
