// The copies prepare keeps in the workspace: the payload seed, and the old
// installation that a restore would put back. Each copy is verified against
// its signed inventory while it is made and proven once more, sealed, just
// before the intent that relies on it is written.

#include "platform/files/resolved_path.hpp"
#include "update_recovery/copy/verified_copy.hpp"
#include "update_recovery/transaction/prepare_fault_points.hpp"
#include "update_recovery/transaction/recovery_workspace.hpp"
#include "update_state/files/bounded_read.hpp"
#include "update_state/files/file_digest.hpp"
#include "update_state/files/layout.hpp"
#include "update_state/files/limits.hpp"
#include "update_state/files/state_writer.hpp"
#include "update_state/inventory/tree.hpp"

namespace velmora::update_recovery {

namespace fs = std::filesystem;
namespace layout = update_state::layout;
using base::JsonList;
using base::JsonValue;

namespace {

// A seed folder copied file by file from its own verified inventory.
Result<void> copy_seed(const fs::path& from, const JsonValue& inventory, const fs::path& to) {
  // The plan and the workers both receive the same inventory, so the copy is checked against the
  // very listing it was planned from.
  const CopyPlan plan = TRY(plan_trusted_copy(from, inventory, std::nullopt));
  return copy_tree_with_workers(plan.jobs, to, inventory);
}

// Requires plan.old.binding, which the caller tests first, and a bootstrap source. The resources
// and the executable are copied and checked against the binding's file list and bootstrap entry.
// The distribution file is not copied from the live installation but written from the bytes held
// in the binding.
Result<void> copy_old_installation(const PreparePlan& plan, const fs::path& old) {
  const OldBinding& binding = *plan.old.binding;
  TRY(copy_tree_with_workers(plan.old.resources, old / layout::kResourcesFolder, binding.files));
  TRY(copy_verified_file(*plan.old.bootstrap_source, old / layout::kExecutableFile, plan.old.bootstrap_entry));
  const fs::path distribution = old / layout::kDistributionFile;
  // Written atomically, then read back against an entry derived from the same bytes, so a short or
  // damaged write fails now instead of when a restore needs it.
  TRY(update_state::write_file_atomically(distribution, binding.distributionBytes));
  return update_state::verify_update_file(distribution,
                                          file_entry_for_bytes(layout::kDistributionFile, binding.distributionBytes));
}

}  // namespace

Result<void> copy_recovery_backups(const update::UpdaterContext& context, const fs::path& payload_dir,
                                   const PreparePlan& plan, const fs::path& workspace, std::string_view work_id) {
  // The target seed is always copied first; the old installation and the old seed are copied only
  // when the plan found them. Each fault point lets the crash tests stop between copies. A failure
  // returns at once and leaves the earlier copies in the workspace.
  TRY(copy_seed(payload_dir, plan.payload.inventory, workspace / layout::kRecoveryTargetSeedFolder));
  VELMORA_PREPARE_POINT(kPrepareTargetSeedCopied, work_id);
  if (plan.old.binding) {
    TRY(copy_old_installation(plan, workspace / layout::kRecoveryBackupFolder));
    VELMORA_PREPARE_POINT(kPrepareOldInstallationCopied, work_id);
  }
  if (plan.old.old_seed) {
    // The old seed goes inside the backup folder under the same name as the live seed folder, so
    // restore moves it back in with the other entries of the old installation.
    TRY(copy_seed(layout::update_seed_folder(context.installRoot), plan.old.old_seed->inventory,
                  workspace / layout::kRecoveryBackupFolder / layout::kUpdateSeedFolder));
    VELMORA_PREPARE_POINT(kPrepareOldSeedCopied, work_id);
  }
  return ok();
}

Result<std::vector<SealedBackup>> seal_recovery_backups(const update::UpdaterContext& context, const PreparePlan& plan,
                                                        const fs::path& workspace) {
  std::vector<SealedBackup> sealed;
  const fs::path target_seed = workspace / layout::kRecoveryTargetSeedFolder;
  // The target seed is reloaded from its copy in the workspace and checked with context.trust, so
  // its seal rests on the copy's own inventory.
  const InstallerSeed copy = TRY(load_installer_seed(target_seed, context.dataRoot, context.trust));
  sealed.push_back(TRY(seal_backup(target_seed, copy.inventory)));
  const fs::path old = workspace / layout::kRecoveryBackupFolder;
  if (plan.old.binding) {
    const OldBinding& binding = *plan.old.binding;
    sealed.push_back(TRY(seal_backup(old / layout::kResourcesFolder, binding.files)));
    const update_state::StreamDigest bootstrap =
        TRY(update_state::hash_bounded_file(old / layout::kExecutableFile, update_state::kExecutableLimit));
    // The executable is hashed within a size bound and must still match the hash the binding
    // recorded.
    if (bootstrap.sha256 != binding.bootstrapHash) return fail("Old bootstrap final backup mismatch");
    const JsonValue files(JsonList{file_entry_for_digest(layout::kExecutableFile, bootstrap),
                                   file_entry_for_bytes(layout::kDistributionFile, binding.distributionBytes)});
    sealed.push_back(TRY(seal_backup(old, files)));
  }
  if (plan.old.old_seed)
    sealed.push_back(TRY(seal_backup(old / layout::kUpdateSeedFolder, plan.old.old_seed->inventory)));
  return sealed;
}

}  // namespace velmora::update_recovery
