// Restore ends a transaction that cannot go on: rolled forward by the
// commit projection once the target is committed, otherwise undone in
// reverse: publications and the receipt taken back out of the profile, the
// install metadata put back from its snapshots, the profile folder returned
// to its place, the new entries taken out of the installation and the
// verified backups moved back in. Every object is recognised by its recorded
// identity, so a restore interrupted anywhere can run again and continue.

#include <optional>
#include <string>

#include "base/encoding/base64.hpp"
#include "platform/files/resolved_path.hpp"
#include "update_recovery/copy/skill_store_staging.hpp"
#include "update_recovery/files/bound_files.hpp"
#include "update_recovery/files/bound_root.hpp"
#include "update_recovery/files/identity.hpp"
#include "update_recovery/files/writer_fence.hpp"
#include "update_recovery/model/committed_compare.hpp"
#include "update_recovery/model/consistency_checks.hpp"
#include "update_recovery/model/conversation_plan.hpp"
#include "update_recovery/model/installer_seed.hpp"
#include "update_recovery/model/recovery_intent.hpp"
#include "update_recovery/model/recovery_model.hpp"
#include "update_recovery/transaction/committed_projection.hpp"
#include "update_recovery/transaction/recovery_fault_points.hpp"
#include "update_recovery/transaction/recovery_transaction.hpp"
#include "update_state/files/layout.hpp"
#include "update_state/files/reparse.hpp"
#include "update_state/inventory/path_safety.hpp"

namespace velmora::update_recovery {

namespace fs = std::filesystem;
namespace layout = update_state::layout;
using update_state::Publication;
using update_state::RecoveryIntent;

namespace {

// Restore's own order: the executable last, so that an installation whose
// executable is back is otherwise back too.
constexpr std::array<std::string_view, 4> kRestoreOrder = {layout::kResourcesFolder, layout::kDistributionFile,
                                                           layout::kUpdateSeedFolder, layout::kExecutableFile};

// Holds the roots a restore keeps from binding to the end. restore_entries and
// verify_around_profile dereference profile, so it must be bound whenever they run.
struct RestoreRoots {
  BoundRoot install;
  BoundRoot workspace;
  BoundRoot stage;
  // Dropped while the profile folder itself moves, then bound again.
  std::optional<BoundRoot> profile;
};

Result<void> verify_around_profile(const RestoreRoots& roots) {
  return verify_bound_roots({&*roots.profile, &roots.stage, &roots.workspace, &roots.install});
}

Result<BoundRoot> bind_profile(const update::UpdaterContext& context, const RecoveryIntent& intent) {
  // The profile's current path comes from locate_recovery_profile and is bound against the
  // recorded data identity. It is called again after return_profile has moved the folder.
  const fs::path path = TRY(locate_recovery_profile(context, intent));
  return bind_root(path, intent.dataIdentity);
}

std::string record_relative() {
  // Gives the intent record relative to the install root. Removing it is the last step both of the
  // prepared branch and of a full restore.
  return std::string(layout::kUpdatesFolder) + "/" + std::string(layout::kInstallerFile);
}

// Publications from the last to the first, each to aborted/<index>; one
// already there is only verified.
Result<void> take_back_publications(const RecoveryIntent& intent, RestoreRoots& roots, const fs::path& stage) {
  BoundRoot& profile = *roots.profile;
  // index-- > 0 counts down from size-1 to 0: three publications give 2, 1, 0, and none gives no
  // pass.
  for (std::size_t index = intent.publications.size(); index-- > 0;) {
    const Publication& publication = intent.publications[index];
    TRY(verify_around_profile(roots));
    const fs::path live = profile.path / TRY(update_state::safe_update_path(publication.path));
    // The slot is keyed by the publication's index, so a rerun looks for a publication at the slot
    // an earlier run moved it to.
    const std::string aborted = std::string(layout::kRecoveryAbortedFolder) + "/" + std::to_string(index);
    // A publication still in the profile is proven and moved out. One already in its aborted slot
    // is only proven. One in neither place is passed over.
    if (TRY(bound_entry_identity(profile, publication.path))) {
      TRY(verify_published_root(live, publication));
      // Held folders below the profile would include the one that moves.
      profile.parents.clear();
      // The recorded parent identity is checked here on the profile side, the same identity
      // finalize checked on the destination side.
      TRY(move_bound_entry(profile, publication.path, roots.stage, aborted, publication.identity,
                           publication.parentIdentity, std::nullopt));
      VELMORA_RECOVERY_POINT("recovery.restore-publication-taken-back", publication.path);
    } else if (platform::path_exists(stage / aborted)) {
      TRY(verify_published_root(stage / aborted, publication));
    }
  }
  return ok();
}

Result<void> restore_metadata(const RecoveryIntent& intent, RestoreRoots& roots) {
  BoundRoot& profile = *roots.profile;
  for (const update_state::MetadataSnapshot& snapshot : intent.metadata) {
    if (snapshot.scope == "install" && snapshot.path == layout::kCommittedFile) continue;
    TRY(verify_around_profile(roots));
    if (snapshot.scope == "data") {
      // In data scope only the migration receipt is undone, and only when it had no bytes before
      // and finalize recorded an identity for it, that is, the receipt finalize created. A receipt
      // already gone is skipped, so a rerun passes over it.
      if (snapshot.path != layout::kLegacyMigrationReceiptFile || snapshot.bytes || !intent.receiptIdentity) continue;
      if (!TRY(bound_entry_identity(profile, snapshot.path))) continue;
      TRY(move_bound_entry(profile, snapshot.path, roots.stage, layout::kRecoveryAbortedReceiptFile,
                           intent.receiptIdentity, intent.dataIdentity, intent.dataStageIdentity));
      VELMORA_RECOVERY_POINT("recovery.restore-receipt-taken-back", intent.workId);
      continue;
    }
    const std::string relative = std::string(layout::kUpdatesFolder) + "/" + snapshot.path;
    // Install files with recorded bytes are written back from canonical base64, and files that did
    // not exist before are removed if present. Both give the same result when run again.
    if (snapshot.bytes) {
      const std::string bytes = TRY(base::decode_canonical_base64(*snapshot.bytes));
      TRY(write_bound_file(roots.install, relative, bytes, true));
    } else if (TRY(bound_entry_identity(roots.install, relative))) {
      TRY(remove_bound_entry(roots.install, relative));
    }
    VELMORA_RECOVERY_POINT("recovery.restore-metadata-restored", snapshot.path);
  }
  return ok();
}

// An empty folder: nothing listed, and no error reading the first entry.
Result<bool> folder_is_empty(const fs::path& path) {
  auto folder = platform::open_directory(path);
  if (!folder) return fail(io_error_text(folder.error()));
  auto names = platform::list_directory(*folder);
  return names && names->empty();
}

// The profile folder back where copying found it.
Result<void> return_profile(const update::UpdaterContext& context, const RecoveryIntent& intent,
                            const fs::path& stage) {
  const fs::path& data = context.dataRoot;
  const auto moved = [](std::string_view to) { VELMORA_RECOVERY_POINT("recovery.restore-profile-moved", to); };
  // Without a legacy profile, the only case to undo is a data folder that copying created. It must
  // carry the data identity and be empty, or restore stops, and it returns to the stage's new-data
  // folder. An absent data folder leaves nothing to return.
  if (!intent.legacyIdentity) {
    if (intent.dataBefore || !platform::path_exists(data)) return ok();
    if (TRY(update_state::directory_identity(data)) != intent.dataIdentity || !TRY(folder_is_empty(data)))
      return fail("New profile contains unexpected bytes");
    TRY(move_recovery_entry(data, stage / layout::kRecoveryNewDataFolder, intent.dataIdentity));
    moved(layout::kRecoveryNewDataFolder);
    return ok();
  }
  // With a legacy profile, the data folder goes back to the legacy location only while it carries
  // the data identity; on a rerun it no longer does.
  if (platform::path_exists(data) && TRY(update_state::directory_identity(data)) == intent.dataIdentity) {
    TRY(move_recovery_entry(data, layout::legacy_profile_folder(data), intent.dataIdentity));
    moved(layout::kLegacyProfileFolder);
  }
  if (!intent.dataBefore) return ok();
  const fs::path put_aside = stage / layout::kRecoveryOriginalEmptyDataFolder;
  // The original empty folder comes back from the stage if it is still there. Either way, the data
  // path must end with its recorded identity.
  if (platform::path_exists(put_aside)) {
    TRY(move_recovery_entry(put_aside, data, intent.dataBefore));
    moved("data");
  }
  if (TRY(update_state::directory_identity(data)) != *intent.dataBefore)
    return fail("Original empty profile identity changed");
  return ok();
}

// Per entry: the new (or untouched original) entry out to failed/, then
// the backup in. An entry already carrying its backup is done.
Result<void> restore_entries(const update::UpdaterContext& context, const RecoveryIntent& intent, RestoreRoots& roots) {
  // kRestoreOrder puts the executable last. For each name, a live entry that already carries its
  // backup's identity is done. One carrying the candidate or original identity moves to
  // failed/<name>, and any other identity stops the restore.
  for (std::string_view name : kRestoreOrder) {
    TRY(verify_bound_roots({&*roots.profile, &roots.install, &roots.workspace, &roots.stage}));
    const update_state::RecoveryRoot* root = find_recovery_root(intent.roots, name);
    if (root == nullptr) return fail("Invalid recovery write set");
    const fs::path live = context.installRoot / name;
    if (platform::path_exists(live)) {
      const std::string identity = TRY(recovery_identity(live));
      if (root->backup && identity == *root->backup) continue;
      if (identity != root->candidate && (!root->original || identity != *root->original))
        return fail("Installer live root changed identity; automatic restore refused");
      const std::string failed = std::string(layout::kRecoveryFailedFolder) + "/" + std::string(name);
      TRY(move_bound_entry(roots.install, name, roots.workspace, failed, identity, intent.installIdentity,
                           std::nullopt));
      VELMORA_RECOVERY_POINT("recovery.restore-live-taken-out", name);
    }
    // Then the backup moves in when one was recorded; a name with no backup stays absent once its
    // live entry is out. A rerun after this move meets the backup identity above and skips the
    // name.
    if (root->backup) {
      const std::string backup = std::string(layout::kRecoveryBackupFolder) + "/" + std::string(name);
      TRY(move_bound_entry(roots.workspace, backup, roots.install, name, root->backup, std::nullopt,
                           intent.installIdentity));
      VELMORA_RECOVERY_POINT("recovery.restore-backup-moved-in", name);
    }
  }
  return ok();
}

}  // namespace

Result<void> restore_recovery(const update::UpdaterContext& context,
                              const std::optional<update_state::InstallerWriter>& observed_writer) {
  RecoveryIntent intent = TRY(read_recovery_intent(context));
  // A committed target is rolled forward instead of undone.
  if (TRY(committed_is_recovery_target(context.installRoot, intent))) return complete_committed_recovery(context);
  // When the current writer is not the one the intent records, the recorded writer must be gone
  // before anything is undone.
  if (!observed_writer || !same_writer(intent.writer, *observed_writer)) {
    if (!TRY(previous_writer_gone(intent.writer))) return fail("Installer writer is still alive; rollback is fenced");
  }
  TRY(verify_recovery_backups(context, intent));
  TRY(check_conversation_input(context, intent));

  BoundRoot install = TRY(bind_root(context.installRoot, intent.installIdentity));
  const fs::path workspace_path = TRY(recovery_workspace_path(context.installRoot, intent.workId));
  BoundRoot workspace = TRY(bind_root(workspace_path, intent.workIdentity));
  const fs::path stage = TRY(recovery_data_stage_path(context.dataRoot, intent.workId));
  BoundRoot stage_root = TRY(bind_root(stage, intent.dataStageIdentity));
  RestoreRoots roots{std::move(install), std::move(workspace), std::move(stage_root), std::nullopt};
  roots.profile = TRY(bind_profile(context, intent));
  TRY(verify_user_metadata(intent, *roots.profile));

  // A prepared intent means nothing live has changed, so removing the record ends the transaction;
  // the scratch folders stay.
  if (intent.phase == "prepared") {
    TRY(remove_bound_entry(roots.install, record_relative()));
    VELMORA_RECOVERY_POINT("recovery.restore-record-removed", intent.workId);
    return ok();
  }
  // restoring is written before any undo, so a rerun of an interrupted restore never takes the
  // prepared branch.
  intent.phase = "restoring";
  TRY(write_recovery_intent(context.installRoot, intent));
  VELMORA_RECOVERY_POINT("recovery.restore-phase-written", intent.workId);

  TRY(create_bound_directory(roots.stage, layout::kRecoveryAbortedFolder));
  TRY(take_back_publications(intent, roots, stage));
  TRY(verify_user_metadata(intent, *roots.profile));
  TRY(restore_metadata(intent, roots));

  // restore_entries dereferences the profile binding, so the profile is bound again at its
  // returned place before that call.
  roots.profile.reset();
  TRY(return_profile(context, intent, stage));
  roots.profile = TRY(bind_profile(context, intent));

  TRY(create_bound_directory(roots.workspace, layout::kRecoveryFailedFolder));
  TRY(restore_entries(context, intent, roots));

  // All checks run again before restored is written, and restored is written before the record is
  // removed.
  TRY(verify_recovery_backups(context, intent));
  TRY(check_conversation_input(context, intent));
  TRY(verify_user_metadata(intent, *roots.profile));
  intent.phase = "restored";
  TRY(write_recovery_intent(context.installRoot, intent));
  VELMORA_RECOVERY_POINT("recovery.restore-phase-restored", intent.workId);
  TRY(verify_bound_roots({&*roots.profile, &roots.install, &roots.workspace, &roots.stage}));
  TRY(remove_bound_entry(roots.install, record_relative()));
  VELMORA_RECOVERY_POINT("recovery.restore-record-removed", intent.workId);
  return ok();
}

Result<void> retry_recovery(const update::UpdaterContext& context, const fs::path& payload_dir,
                            const std::optional<update_state::InstallerWriter>& observed_writer) {
  const RecoveryIntent intent = TRY(read_recovery_intent(context));
  const InstallerSeed seed = TRY(load_installer_seed(payload_dir, context.dataRoot, context.trust));
  // Retry only undoes. The payload must carry the same signed target as the intent, and then
  // restore runs.
  if (!same_installer_target(seed.target, intent.target))
    return fail("Recovery retry requires the same signed installer target");
  return restore_recovery(context, observed_writer);
}

}  // namespace velmora::update_recovery
