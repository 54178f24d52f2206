// Finalize: the installation is proven to hold exactly the signed target,
// the new release passes its complete-set health check against a skill
// store staged for it, the missing skill sets and the migration receipt move
// into the data directory, and committed.json is written: the commit point.
// The setup program may cancel until just before that write.

#include <string>
#include <vector>

#include "base/json/accessors.hpp"
#include "base/json/writer.hpp"
#include "update/catalog/watermark.hpp"
#include "update/skill_store/skill_store.hpp"
#include "update/transaction/commit.hpp"
#include "update_recovery/copy/skill_store_staging.hpp"
#include "update_recovery/files/bound_files.hpp"
#include "update_recovery/files/bound_root.hpp"
#include "update_recovery/files/identity.hpp"
#include "update_recovery/model/consistency_checks.hpp"
#include "update_recovery/model/conversation_plan.hpp"
#include "update_recovery/model/installer_seed.hpp"
#include "update_recovery/model/intent_roots.hpp"
#include "update_recovery/model/recovery_intent.hpp"
#include "update_recovery/model/recovery_model.hpp"
#include "update_recovery/transaction/committed_projection.hpp"
#include "update_recovery/transaction/immutable_publication.hpp"
#include "update_recovery/transaction/recovery_fault_points.hpp"
#include "update_recovery/transaction/recovery_transaction.hpp"
#include "update_state/files/layout.hpp"
#include "update_state/files/state_writer.hpp"
#include "update_state/inventory/path_safety.hpp"
#include "update_state/records/state_files.hpp"

namespace velmora::update_recovery {

namespace fs = std::filesystem;
namespace layout = update_state::layout;
using base::JsonValue;
using update_state::Publication;
using update_state::RecoveryIntent;

namespace {

Result<void> verify_all(const IntentRoots& roots) {
  // Dereferences roots.stage, which relies on finalize having bound it with DataStage::bind.
  return verify_bound_roots({&roots.install, &roots.workspace, &*roots.stage, &roots.data});
}

Result<void> probe(const InstallerControl& control) {
  // An unset cancel callback means the setup program cannot cancel. Finalize probes three times,
  // the last just before committed.json is written; after that no cancel is honoured.
  if (control.cancelled && control.cancelled()) return fail("Installer cancelled before commit");
  return ok();
}

// The new release's complete-set health check, against the target's skills
// staged below <data stage>/health.
Result<void> check_health(const update::UpdaterContext& context, const update::VerifiedTarget& target,
                          const fs::path& stage, const InstallerControl& control, const std::string& work_id) {
  // The health folder and its skill store are made below the data stage, so the check runs before
  // anything reaches the data directory.
  TRY(create_single_directory(stage, layout::kRecoveryHealthFolder));
  VELMORA_RECOVERY_POINT("recovery.finalize-health-created", work_id);
  const fs::path health = stage / layout::kRecoveryHealthFolder;
  const fs::path store = health / layout::kSkillStoreFolder;
  TRY(stage_skill_store(store, target.skills, layout::seed_skills_source(context.installRoot), false));
  update::HealthExpectation expectation =
      update::update_health_expectation(context, target.catalog, target.app, target.skillSetId);
  // The expectation's skill store is set to the staged copy, which the check reads in place of the
  // data directory.
  expectation.skillStore = store.string();
  const JsonValue expected = update::health_expectation_value(expectation);
  TRY(update_state::write_state_value(health / layout::kHealthExpectationFile, expected));
  // A missing runner fails finalize instead of skipping the check.
  if (!control.health_check) return fail("Cannot start complete-set health: no health runner");
  TRY(control.health_check(health, expected));
  VELMORA_RECOVERY_POINT("recovery.finalize-health-passed", work_id);
  return ok();
}

// Stages every catalog whose files the data directory must hold below
// <data stage>/publish/skill-store and gives the list: the target's skills,
// then the skills of each legacy baseline of the target seed.
Result<std::vector<JsonValue>> stage_publications(const update::UpdaterContext& context,
                                                  const update::VerifiedTarget& target, const fs::path& workspace,
                                                  const fs::path& stage) {
  const fs::path store = stage / layout::kRecoveryPublishFolder / layout::kSkillStoreFolder;
  TRY(stage_skill_store(store, target.skills, layout::seed_skills_source(context.installRoot), false));
  // The list starts with the target's skills, followed by one catalog per baseline in the seed's
  // order. All of them are staged into the same store.
  std::vector<JsonValue> catalogs = {target.skills};
  const fs::path seed_folder = workspace / layout::kRecoveryTargetSeedFolder;
  // The baselines come from the target seed copied into the workspace during prepare, loaded again
  // and checked with context.trust.
  const InstallerSeed seed = TRY(load_installer_seed(seed_folder, context.dataRoot, context.trust));
  for (const update_state::Baseline& baseline : seed.baselines) {
    JsonValue catalog = base::member_or_null(baseline.descriptor, "skills");
    // A baseline's skills path passes safe_update_path before it is joined to the seed folder.
    const fs::path source = seed_folder / TRY(update_state::safe_update_path(baseline.skills_path));
    TRY(stage_skill_store(store, catalog, source, false));
    catalogs.push_back(std::move(catalog));
  }
  return catalogs;
}

// Maps a publication path to its place below the stage root, matching the source path built in
// move_publications.
std::string publish_relative(const std::string& path) {
  return std::string(layout::kRecoveryPublishFolder) + "/" + path;
}

Result<void> move_publications(const update::UpdaterContext& context, const RecoveryIntent& intent, IntentRoots& roots,
                               const fs::path& stage) {
  // Publications move in intent order, and restore takes them back from the last to the first.
  // Each one is checked while staged, moved by identity into the data directory below a parent of
  // recorded identity, and then checked again in place.
  for (const Publication& publication : intent.publications) {
    const fs::path relative = TRY(update_state::safe_update_path(publication.path));
    const fs::path source = stage / layout::kRecoveryPublishFolder / relative;
    // All four roots are proven before each move, not once for the whole loop, since every move
    // changes both the stage and the data directory.
    TRY(verify_bound_roots({&roots.data, &*roots.stage, &roots.install, &roots.workspace}));
    TRY(verify_published_root(source, publication));
    TRY(move_bound_entry(*roots.stage, publish_relative(publication.path), roots.data, publication.path,
                         publication.identity, std::nullopt, publication.parentIdentity));
    VELMORA_RECOVERY_POINT("recovery.finalize-publication-moved", publication.path);
    TRY(verify_bound_root(roots.data));
    TRY(verify_published_root(context.dataRoot / relative, publication));
  }
  return ok();
}

// The skills the data directory must now hold: the target's, and those of
// a replaced legacy release.
Result<void> verify_published_sets(const update::UpdaterContext& context, const RecoveryIntent& intent,
                                   const update::VerifiedTarget& target) {
  // The skills of the target, and of the previous release when it was a legacy baseline, must
  // verify in the data directory itself.
  TRY(update::verify_skill_packages(context.dataRoot, target.skills));
  if (const update_state::Baseline* legacy = intent.previous.legacy())
    TRY(update::verify_skill_packages(context.dataRoot, base::member_or_null(legacy->descriptor, "skills")));
  return ok();
}

// The planned migration receipt, written new in the data stage, recorded by
// identity and then moved into the data directory.
Result<void> publish_receipt(const update::UpdaterContext& context, RecoveryIntent& intent, IntentRoots& roots,
                             const fs::path& stage) {
  // A receipt that is not planned, or is null, leaves nothing to publish.
  if (!intent.profile.receipt || intent.profile.receipt->is_null()) return ok();
  TRY(verify_bound_roots({&roots.data, &*roots.stage}));
  const std::string bytes = base::write_json(*intent.profile.receipt);
  TRY(write_bound_file(*roots.stage, layout::kRecoveryReceiptFile, bytes, false));
  const std::string identity = TRY(recovery_identity(stage / layout::kRecoveryReceiptFile));
  // The identity is recorded and the intent rewritten before the move, so restore can find the
  // receipt in the profile by this identity and take it back, even after a crash right after the
  // move.
  intent.receiptIdentity = identity;
  TRY(write_recovery_intent(context.installRoot, intent));
  VELMORA_RECOVERY_POINT("recovery.finalize-receipt-recorded", intent.workId);
  TRY(move_bound_entry(*roots.stage, layout::kRecoveryReceiptFile, roots.data, layout::kLegacyMigrationReceiptFile,
                       identity, std::nullopt, intent.dataIdentity));
  VELMORA_RECOVERY_POINT("recovery.finalize-receipt-moved", intent.workId);
  return ok();
}

}  // namespace

Result<void> finalize_recovery(const update::UpdaterContext& context, const InstallerControl& control) {
  RecoveryIntent intent = TRY(read_recovery_intent(context));
  // Finalize holds all four folders from its start to its end.
  IntentRoots roots = TRY(bind_intent_roots(context, intent, DataStage::bind));
  TRY(verify_user_metadata(intent, roots.data));
  // A transaction that is already committed is only finished by the projection, so finalize can
  // run again after a crash past the commit point.
  if (TRY(committed_is_recovery_target(context.installRoot, intent))) return complete_committed_recovery(context);
  if (intent.phase != "copying") return fail("Recovery finalize requires copying intent");
  // Cancel is checked before finalize makes its first write.
  TRY(probe(control));

  TRY(verify_recovery_backups(context, intent));
  TRY(check_conversation_input(context, intent));
  const update::VerifiedTarget target = TRY(verify_installed_target(context, intent));
  const fs::path stage = TRY(recovery_data_stage_path(context.dataRoot, intent.workId));
  TRY(check_health(context, target, stage, control, intent.workId));

  // After the health check, the roots, the installed target and the conversation input are proven
  // again before anything enters the data directory.
  TRY(verify_all(roots));
  TRY(verify_installed_target(context, intent));
  TRY(check_conversation_input(context, intent));
  TRY(probe(control));

  const fs::path workspace = TRY(recovery_workspace_path(context.installRoot, intent.workId));
  const std::vector<JsonValue> catalogs = TRY(stage_publications(context, target, workspace, stage));
  VELMORA_RECOVERY_POINT("recovery.finalize-publications-staged", intent.workId);
  // publish_immutable_sets receives the staged catalogs before any move; move_publications then
  // works through intent.publications.
  TRY(publish_immutable_sets(context, intent, catalogs, roots.data));
  TRY(move_publications(context, intent, roots, stage));

  TRY(verify_bound_root(roots.data));
  // Once everything is published, the skill sets are verified in place and the user metadata is
  // checked again before the receipt follows.
  TRY(verify_published_sets(context, intent, target));
  TRY(check_conversation_input(context, intent));
  TRY(verify_user_metadata(intent, roots.data));
  TRY(publish_receipt(context, intent, roots, stage));

  TRY(verify_all(roots));
  TRY(verify_installed_target(context, intent));
  // The catalog sequence accepted during prepare must still hold against the replay watermark.
  TRY(update::check_replay_watermark(context.installRoot, target.catalog, target.catalogDigest));
  TRY(probe(control));
  // Writing committed.json is the commit point. From here, restore rolls forward through
  // complete_committed_recovery instead of undoing.
  TRY(update_state::write_state_committed(layout::updates_path(context.installRoot, layout::kCommittedFile),
                                          intent.target));
  VELMORA_RECOVERY_POINT("recovery.finalize-committed", intent.workId);
  return complete_committed_recovery(context);
}

}  // namespace velmora::update_recovery
