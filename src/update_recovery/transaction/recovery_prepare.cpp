// prepare_recovery: everything is checked and the whole space need is known
// before the first write; then the workspace, the data stage, the verified
// copies and the placeholders are made, proven once more while sealed, and
// installer.json is written last. Before that write nothing live has
// changed; a failure leaves the scratch folders for nobody to reuse (the
// next prepare gets a new work id).

#include <string>
#include <vector>

#include "base/json/accessors.hpp"
#include "update/catalog/watermark.hpp"
#include "update_recovery/model/consistency_checks.hpp"
#include "update_recovery/model/prepare_plan.hpp"
#include "update_recovery/model/recovery_intent.hpp"
#include "update_recovery/model/recovery_model.hpp"
#include "update_recovery/transaction/prepare_fault_points.hpp"
#include "update_recovery/transaction/recovery_space.hpp"
#include "update_recovery/transaction/recovery_transaction.hpp"
#include "update_recovery/transaction/recovery_workspace.hpp"
#include "update_state/files/limits.hpp"
#include "update_state/files/reparse.hpp"
#include "update_state/records/intent.hpp"

namespace velmora::update_recovery {

namespace fs = std::filesystem;
using base::JsonValue;
using update_state::RecoveryIntent;

namespace {

Result<RecoverySpaceNeed> space_need(const PreparePlan& plan,
                                     const std::vector<update_state::MetadataSnapshot>& metadata,
                                     const std::optional<fs::path>& executable) {
  RecoverySpaceTerms terms;
  terms.app = TRY(sum_inventory_sizes(base::member_or_null(plan.verified.app, "files")));
  if (plan.old.binding) terms.old_app = TRY(sum_inventory_sizes(plan.old.binding->files));
  if (plan.old.old_seed) terms.old_seed = TRY(sum_inventory_sizes(plan.old.old_seed->inventory));
  terms.seed = TRY(sum_inventory_sizes(plan.payload.inventory));
  terms.skills = TRY(sum_skill_data_sizes(plan.verified.skills, 0));
  for (const update_state::Baseline& baseline : plan.payload.baselines)
    terms.skills = TRY(sum_skill_data_sizes(base::member_or_null(baseline.descriptor, "skills"), terms.skills));
  // The executable's size, or the largest one allowed when it cannot be read.
  terms.bootstrap = update_state::kExecutableLimit;
  if (executable)
    if (const std::optional<PathMetadata> metadata_of = metadata_or_none(*executable))
      terms.bootstrap = metadata_of->size;
  const std::string probe =
      TRY(update_state::encode_recovery_space_probe(plan.payload.target, plan.old.previous, metadata, plan.profile));
  terms.probe = probe.size();
  return recovery_space_need(terms);
}

}  // namespace

Result<void> prepare_recovery(const update::UpdaterContext& context, const fs::path& payload_dir, bool legacy_present,
                              const std::optional<fs::path>& executable, const update_state::InstallerWriter& writer) {
  const fs::path& install = context.installRoot;
  PreparePlan plan = TRY(plan_recovery_prepare(context, payload_dir, legacy_present, executable, writer));
  std::vector<update_state::MetadataSnapshot> metadata = TRY(snapshot_recovery_metadata(install, plan.profile_source));
  const RecoverySpaceNeed need = TRY(space_need(plan, metadata, executable));
  TRY(ensure_recovery_volumes(install, context.dataRoot, need));

  const std::string work_id = TRY(new_recovery_work_id(plan.payload.target.appReleaseId));
  plan.payload.target.receipt = expected_installer_receipt(work_id, plan.at);
  const RecoveryWorkspace workspace = TRY(create_recovery_workspace(install, work_id));
  VELMORA_PREPARE_POINT(kPrepareWorkspaceCreated, work_id);
  const RecoveryDataStage stage = TRY(create_recovery_data_stage(context.dataRoot, work_id, plan));
  VELMORA_PREPARE_POINT(kPrepareDataStageCreated, work_id);
  TRY(copy_recovery_backups(context, payload_dir, plan, workspace.path, work_id));
  std::vector<update_state::RecoveryRoot> roots = TRY(create_recovery_candidates(install, workspace.path));
  VELMORA_PREPARE_POINT(kPrepareCandidatesCreated, work_id);

  RecoveryIntent intent;
  intent.schema = 2;
  intent.phase = "prepared";
  intent.workId = work_id;
  intent.workIdentity = workspace.identity;
  intent.installIdentity = TRY(update_state::directory_identity(install));
  intent.dataBefore = stage.dataBefore;
  intent.dataIdentity = stage.dataIdentity;
  intent.legacyIdentity = stage.legacyIdentity;
  intent.dataStageIdentity = TRY(update_state::directory_identity(stage.path));
  intent.target = plan.payload.target;
  intent.previous = plan.old.previous;
  intent.oldSeed = plan.old.old_seed.has_value();
  intent.profile = plan.profile;
  intent.at = plan.at;
  intent.metadata = std::move(metadata);
  intent.roots = std::move(roots);
  intent.writer = writer;
  const std::string encoded = TRY(update_state::encode_recovery_intent(intent));
  TRY(update_state::check_recovery_intent_size(encoded.size()));

  const std::string still = TRY(update_state::directory_identity(workspace.path));
  if (still != workspace.identity) return fail("Recovery workspace identity changed");
  TRY(verify_recovery_backups(context, intent));
  const std::vector<SealedBackup> sealed = TRY(seal_recovery_backups(context, plan, workspace.path));
  VELMORA_PREPARE_POINT(kPrepareBackupsSealed, work_id);
  // Nothing holds a backup still on this system: prove once more, as late
  // as possible before the record makes the backups the way back, that no
  // sealed file was moved or replaced.
  for (const SealedBackup& seal : sealed) TRY(check_sealed_backup(seal));
  TRY(update::accept_catalog_sequence(install, plan.verified.catalog, plan.verified.catalogDigest));
  VELMORA_PREPARE_POINT(kPrepareWatermarkAccepted, work_id);
  TRY(write_recovery_intent(install, intent));
  VELMORA_PREPARE_POINT(kPrepareIntentWritten, work_id);
  return ok();
}

}  // namespace velmora::update_recovery
