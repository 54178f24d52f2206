/*
 * Opens the updater context in a fixed order: the trust's transport is checked, the install root
 * is resolved to a canonical path, and the installation's locks are taken. Then the data root is
 * resolved, checked and locked. Every step returns early through TRY, so locks already taken are
 * dropped by their destructors when a later step fails. Desktop mode runs the committed check and
 * creates the data directory only after both locks are held.
 */
#include "update/context/open_context.hpp"

#include <optional>
#include <utility>

#include "base/text/path_text.hpp"
#include "base/text/utf8.hpp"
#include "platform/files/files.hpp"
#include "platform/files/resolved_path.hpp"
#include "update/context/ownership_lock.hpp"
#include "update/context/transport.hpp"
#include "update_state/files/layout.hpp"
#include "update_state/files/path_parts.hpp"
#include "update_state/files/reparse.hpp"

namespace velmora::update {

namespace layout = update_state::layout;
namespace {

namespace fs = std::filesystem;
using update_state::file_name_of;
using update_state::parent_of;

// Canonicalizes the path, then strips the verbatim prefix, so each root stored in the context has
// the same textual form. A platform failure passes on its own error text.
Result<fs::path> canonical_display_path(const fs::path& path) {
  auto canonical = platform::canonical_path(path);
  if (!canonical) return fail(canonical.error().text());
  return base::strip_verbatim_prefix(*canonical);
}

struct InstallRoot {
  fs::path path;
  bool exists = false;
};

// An existing root is canonicalized whole. A missing one is refused in desktop mode; otherwise
// only its parent is canonicalized and the final name is appended as given. The result carries
// exists false, so no .updates folder or owner.lock is made for it.
Result<InstallRoot> resolve_install_root(const fs::path& given, ContextMode mode) {
  if (platform::path_exists(given)) return InstallRoot{TRY(canonical_display_path(given)), true};
  if (mode == ContextMode::desktop) return fail("Install root does not exist");
  // The installer may install into a folder that is not there yet.
  const auto parent = parent_of(given);
  if (!parent) return fail("No install parent");
  const fs::path canonical_parent = TRY(canonical_display_path(*parent));
  const auto name = file_name_of(given);
  if (!name) return fail("No install name");
  return InstallRoot{canonical_parent / *name, false};
}

// Example: given "data" with working directory /w, the absolute path is /w/data. If it is missing,
// desktop mode creates /w first, canonicalizes it and returns {canonical /w}/data.
Result<fs::path> resolve_data_root(const fs::path& given, ContextMode mode) {
  fs::path absolute = given;
  if (!given.is_absolute()) {
    auto current = platform::current_directory();
    if (!current) return fail(current.error().text());
    absolute = *current / given;
  }
  if (platform::path_exists(absolute)) return canonical_display_path(absolute);
  const auto parent = parent_of(absolute);
  if (!parent) return fail("No data parent");
  // Only desktop mode creates the parent. In installer mode the parent must already exist, or the
  // canonicalization below fails with the system's text.
  if (mode == ContextMode::desktop) {
    if (auto made = platform::create_directories_following(*parent); !made) return fail(made.error().text());
  }
  const fs::path canonical_parent = TRY(canonical_display_path(*parent));
  const auto name = file_name_of(absolute);
  if (!name) return fail("No data name");
  return canonical_parent / *name;
}

struct LockSite {
  fs::path parent;
  std::string name;
};

// The parent folder and final name of a resolved root, the name as UTF-8.
Result<LockSite> lock_site(const fs::path& root, std::string_view no_parent, std::string_view non_unicode) {
  const auto parent = parent_of(root);
  if (!parent) return fail(std::string(no_parent));
  const auto name = file_name_of(root);
  // The name becomes part of the lock file's name, so it must be valid UTF-8.
  if (!name || !base::is_valid_utf8(*name)) return fail(std::string(non_unicode));
  return LockSite{*parent, *name};
}

// The lock beside the root is taken first, so it is already held while .updates is opened or
// created. A root that does not exist yet gets only that lock.
Result<OwnershipLock> take_install_locks(const InstallRoot& root) {
  const LockSite site = TRY(lock_site(root.path, "No install parent", "Non-Unicode install root"));
  OwnershipLock lock =
      TRY(take_ownership_lock(layout::lock_file_beside(site.parent, site.name, layout::kInstallLockSuffix)));
  if (!root.exists) return lock;
  const fs::path updates = layout::updates_folder(root.path);
  // The .updates path is refused if it is a link, before open_or_create_directories can create or
  // enter it.
  TRY(update_state::reject_reparse_path(updates));
  if (auto made = platform::open_or_create_directories(updates); !made)
    return fail(update_state::file_error_text(updates, made.error()));
  OwnershipLock owner = TRY(take_ownership_lock(updates / layout::kOwnerLockFile));
  // owner.lock is folded into the beside lock, so the context carries one OwnershipLock for the
  // installation.
  return merge_ownership_locks(std::move(lock), std::move(owner));
}

}  // namespace

Result<UpdaterContext> open_updater_context(const fs::path& install_root, const fs::path& data_dir, Trust trust,
                                            std::string bootstrap_hash, ContextMode mode,
                                            const CommittedStateCheck& committed_check) {
  // Transport is checked before any path is touched or any lock is taken, so a bad trust record
  // fails with no files created.
  TRY(check_trust_transport(trust));

  // Checked as given, because canonicalization would resolve any link in the path and hide it.
  TRY(update_state::reject_reparse_path(install_root));
  const InstallRoot install = TRY(resolve_install_root(install_root, mode));
  OwnershipLock install_lock = TRY(take_install_locks(install));

  const fs::path data_root = TRY(resolve_data_root(data_dir, mode));
  TRY(update_state::reject_reparse_path(data_root));
  // Installer mode only. Both paths were resolved above, so the comparison is made between
  // canonical forms.
  if (mode == ContextMode::installer && update_state::path_lies_within(data_root, install.path))
    return fail("Installer data root must be outside the install tree");
  const LockSite data_site = TRY(lock_site(data_root, "No data parent", "Non-Unicode data root"));
  OwnershipLock data_lock =
      TRY(take_ownership_lock(layout::lock_file_beside(data_site.parent, data_site.name, layout::kDataLockSuffix)));

  UpdaterContext context{
      install.path,        data_root, std::move(trust), std::move(bootstrap_hash), std::move(install_lock),
      std::move(data_lock)};
  // A failed committed check returns before the data directory is created, and both locks are
  // dropped with the context.
  if (mode == ContextMode::desktop) {
    if (platform::entry_present(layout::updates_path(context.installRoot, layout::kCommittedFile)))
      TRY(committed_check(context));
    if (auto made = platform::create_directories_following(context.dataRoot); !made) return fail(made.error().text());
  }
  return context;
}

}  // namespace velmora::update
