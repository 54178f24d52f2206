/*
 * Creates the on-disk scratch state an installation transaction records before it copies: a fresh
 * transaction id, snapshots of the metadata files it may rewrite, the recovery workspace under the
 * install root, the data stage beside the data root, and the candidate placeholders. Alongside the
 * placeholders it records the identities of the live, backup and placeholder entries. Each new
 * folder or file is made through a handle on its parent, and the parent is synced afterwards so
 * the creation survives a crash. Folder creation fails when anything already lies at the path, so
 * the workspace and stage start empty. The workspace must exist before create_recovery_candidates
 * puts candidate/ inside it.
 */
#include "update_recovery/transaction/recovery_workspace.hpp"

#include <string>

#include "base/encoding/base64.hpp"
#include "base/encoding/sha256.hpp"
#include "platform/basics/environment.hpp"
#include "platform/files/files.hpp"
#include "platform/files/resolved_path.hpp"
#include "update/transaction/folders.hpp"
#include "update_recovery/files/identity.hpp"
#include "update_recovery/model/recovery_model.hpp"
#include "update_state/files/bounded_read.hpp"
#include "update_state/files/layout.hpp"
#include "update_state/files/limits.hpp"
#include "update_state/files/path_parts.hpp"
#include "update_state/files/reparse.hpp"

namespace velmora::update_recovery {

namespace fs = std::filesystem;
namespace layout = update_state::layout;

namespace {

struct ParentAndName {
  platform::UniqueFd parent;
  std::string name;
};

// Splits a path into its opened parent folder and its final name, failing when either part cannot
// be taken.
Result<ParentAndName> open_parent(const fs::path& path) {
  const std::optional<fs::path> parent = update_state::parent_of(path);
  const std::optional<std::string> name = update_state::file_name_of(path);
  if (!parent || !name) return fail("No recovery parent");
  auto folder = platform::open_directory(*parent);
  if (!folder) return fail(io_error_text(folder.error()));
  return ParentAndName{std::move(*folder), *name};
}

// Creates one new folder; its parent must exist and nothing may lie at the
// path. The parent is flushed so the folder survives a crash.
Result<void> create_directory_once(const fs::path& path) {
  ParentAndName at = TRY(open_parent(path));
  if (auto made = platform::make_directory_at(at.parent, at.name); !made) return fail(io_error_text(made.error()));
  if (auto synced = platform::sync(at.parent); !synced) return fail(io_error_text(synced.error()));
  return ok();
}

// Creates one new empty file, flushed to the disk and closed.
Result<void> create_empty_file(const fs::path& path) {
  ParentAndName at = TRY(open_parent(path));
  {
    // The file is synced, then closed when this scope ends, before the parent folder is synced.
    auto file = platform::create_new_file_at(at.parent, at.name);
    if (!file) return fail(io_error_text(file.error()));
    if (auto synced = platform::sync(*file); !synced) return fail(io_error_text(synced.error()));
  }
  if (auto synced = platform::sync(at.parent); !synced) return fail(io_error_text(synced.error()));
  return ok();
}

// A missing entry yields an empty optional rather than an error; a present entry must yield an
// identity or the error propagates.
Result<std::optional<std::string>> identity_if_present(const fs::path& path) {
  if (!platform::entry_present(path)) return std::optional<std::string>();
  return std::optional<std::string>(TRY(recovery_identity(path)));
}

}  // namespace

Result<std::string> new_recovery_work_id(std::string_view app_release_id) {
  const std::uint64_t nanos = TRY(update::unix_nanos());
  // The precise clock this id was defined on counts in 100 ns steps.
  const std::uint64_t ticks = nanos - nanos % 100;
  // Ticks are nanoseconds rounded down to 100 ns, so 1,234,567 becomes 1,234,500; the release id
  // and process id are hashed in with them.
  return base::sha256_hex(std::string(app_release_id) + ":" + std::to_string(ticks) + ":" +
                          std::to_string(platform::current_process_id()));
}

Result<std::vector<update_state::MetadataSnapshot>> snapshot_recovery_metadata(const fs::path& install_root,
                                                                               const fs::path& profile_source) {
  std::vector<update_state::MetadataSnapshot> snapshots;
  for (const auto& [scope, relative] : kMetadataWriteSet) {
    // Entries scoped "install" are read from the installation's .updates folder; every other scope
    // is read from the profile source.
    const fs::path base = scope == "install" ? layout::updates_folder(install_root) : profile_source;
    const fs::path file = base / relative;
    update_state::MetadataSnapshot snapshot{std::string(scope), std::string(relative), std::nullopt, std::nullopt};
    // Contents are read under kStateFileLimit and kept base64-encoded. An absent file leaves bytes
    // unset, unlike an empty file, which encodes to an empty string.
    if (platform::entry_present(file))
      snapshot.bytes = base::encode_base64(TRY(update_state::read_bounded_file(file, update_state::kStateFileLimit)));
    // The parent folder's identity is recorded only when that folder exists.
    if (platform::path_exists(file.parent_path()))
      snapshot.parentIdentity = TRY(update_state::directory_identity(file.parent_path()));
    snapshots.push_back(std::move(snapshot));
  }
  return snapshots;
}

Result<RecoveryWorkspace> create_recovery_workspace(const fs::path& install_root, std::string_view work_id) {
  TRY(update_state::reject_reparse_path(install_root));
  // Only the last level of a missing install root is created, so its parent must already exist.
  if (!platform::path_exists(install_root)) TRY(create_directory_once(install_root));
  RecoveryWorkspace workspace;
  workspace.path = TRY(recovery_workspace_path(install_root, work_id));
  TRY(update_state::reject_reparse_path(workspace.path));
  // Intermediate folders above the workspace may already exist and are reused, but
  // create_directory_once then fails if the workspace itself is already there.
  if (auto parent = platform::open_or_create_directories(workspace.path.parent_path()); !parent)
    return fail(io_error_text(parent.error()));
  TRY(create_directory_once(workspace.path));
  workspace.identity = TRY(update_state::directory_identity(workspace.path));
  // Held through a child path, so the workspace itself is held too.
  workspace.held = TRY(update_state::pin_parent_directories(workspace.path / "ownership"));
  return workspace;
}

Result<RecoveryDataStage> create_recovery_data_stage(const fs::path& data_root, std::string_view work_id,
                                                     const PreparePlan& plan) {
  RecoveryDataStage stage;
  stage.path = TRY(recovery_data_stage_path(data_root, work_id));
  TRY(update_state::reject_reparse_path(stage.path));
  TRY(create_directory_once(stage.path));
  // dataBefore is recorded whenever the data root already exists, whichever identity is chosen
  // below.
  if (platform::path_exists(data_root)) stage.dataBefore = TRY(update_state::directory_identity(data_root));
  // Three cases set dataIdentity: a legacy profile uses the profile source's identity, else an
  // existing data root uses its own, else a new empty folder made inside the stage supplies it.
  if (plan.legacy_profile) {
    stage.legacyIdentity = TRY(update_state::directory_identity(plan.profile_source));
    stage.dataIdentity = *stage.legacyIdentity;
  } else if (stage.dataBefore) {
    stage.dataIdentity = *stage.dataBefore;
  } else {
    const fs::path fresh = stage.path / layout::kRecoveryNewDataFolder;
    TRY(create_directory_once(fresh));
    stage.dataIdentity = TRY(update_state::directory_identity(fresh));
  }
  return stage;
}

Result<std::vector<update_state::RecoveryRoot>> create_recovery_candidates(const fs::path& install_root,
                                                                           const fs::path& workspace) {
  const fs::path candidates = workspace / layout::kRecoveryCandidateFolder;
  TRY(create_directory_once(candidates));
  std::vector<update_state::RecoveryRoot> roots;
  for (std::string_view name : kRecoveryRootNames) {
    update_state::RecoveryRoot root;
    root.name = std::string(name);
    root.original = TRY(identity_if_present(install_root / name));
    const fs::path placeholder = candidates / name;
    // The resources and update-seed placeholders are folders; every other root gets an empty file.
    if (name == layout::kResourcesFolder || name == layout::kUpdateSeedFolder)
      TRY(create_directory_once(placeholder));
    else
      TRY(create_empty_file(placeholder));
    // Backups are only looked up here, not created, so a backup missing at this point is recorded
    // as absent.
    root.backup = TRY(identity_if_present(workspace / layout::kRecoveryBackupFolder / name));
    // The candidate identity is taken after the placeholder is created, so it always has a value.
    root.candidate = TRY(recovery_identity(placeholder));
    roots.push_back(std::move(root));
  }
  return roots;
}

}  // namespace velmora::update_recovery
