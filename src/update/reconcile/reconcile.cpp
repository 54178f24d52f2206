/*
 * Runs the start-up reconciliation as a fixed sequence. Leftover installer work comes first, then
 * journal recovery, then a first-run seed when committed.json is absent, then checks and repairs
 * on the committed state. Each step stops the pass on failure through TRY, so later steps see only
 * what earlier ones left. The committed-state pass may rewrite committed.json to the seed set when
 * the skill store was lost and no conversations are saved.
 */
#include "update/reconcile/reconcile.hpp"

#include "platform/files/files.hpp"
#include "platform/files/resolved_path.hpp"
#include "update/reconcile/committed_checks.hpp"
#include "update/reconcile/first_run_seed.hpp"
#include "update/reconcile/seed_skills.hpp"
#include "update/skill_store/skill_store.hpp"
#include "update/skill_store/skills_catalog.hpp"
#include "update/transaction/commit.hpp"
#include "update/transaction/recovery.hpp"
#include "update/verification/verified_target.hpp"
#include "update_state/files/layout.hpp"
#include "update_state/records/state_files.hpp"

namespace velmora::update {

namespace layout = update_state::layout;
using update_state::Committed;

namespace {

Result<void> finish_installer_work(const UpdaterContext& context, const InstallerWork& installer) {
  // No installer.json means no installer work; the hooks are called only when it is present.
  if (!platform::path_exists(layout::updates_path(context.installRoot, layout::kInstallerFile))) return ok();
  // isRecovery picks which hook runs, and a failure of isRecovery itself stops the pass.
  if (TRY(installer.isRecovery(context))) return installer.finishRecovery(context);
  return installer.finishIntent(context);
}

// A data directory that lost its skill store, and whose user has no saved
// conversation that could need another set, gets the installation's own
// seed set back. When the committed set was another one (an update's),
// committed.json is rewritten to the seed set, the receipt kept.
Result<VerifiedTarget> reseed_lost_skill_store(const UpdaterContext& context, Committed& record,
                                               VerifiedTarget target) {
  const std::string seed_set = TRY(verify_skills_catalog(target.seedSkills));
  TRY(install_seed_skills(context, target.seedSkills));
  // Same set: committed.json stays as it is and the target already authorized is kept.
  if (seed_set == record.skillSetId) return target;
  record.skillSetId = seed_set;
  record.skillsBase64 = record.seedSkillsBase64;
  record.origin = "app-seed";
  TRY(update_state::write_state_committed(layout::updates_path(context.installRoot, layout::kCommittedFile), record));
  // Authorized again because the record now names the seed skills, so the returned target's skills
  // follow the rewritten record.
  return authorize_target(context, record);
}

Result<void> reconcile_committed_state(const UpdaterContext& context) {
  Committed record = TRY(read_committed_state(context));
  VerifiedTarget target = TRY(authorize_target(context, record));
  TRY(check_watermark_form(context.installRoot));
  const bool conversations = TRY(has_saved_conversations(context.dataRoot));
  // Reseeding happens only when active.json is missing and the index lists no conversation; saved
  // conversations could be pinned to the committed set, so they block it.
  if (!platform::path_exists(active_skill_set_path(context.dataRoot)) && !conversations)
    target = TRY(reseed_lost_skill_store(context, record, std::move(target)));
  // Runs on every path, so the packages of the possibly reseeded target must be intact in the
  // store.
  TRY(verify_skill_packages(context.dataRoot, target.skills));
  TRY(write_active_skill_set(context.dataRoot, record));
  // A journal still pending owns .updates/next.
  if (platform::path_exists(layout::updates_path(context.installRoot, layout::kJournalFile))) return ok();
  return abandon_next(context.installRoot);
}

}  // namespace

Result<void> reconcile_update_state(const UpdaterContext& context, const InstallerWork& installer) {
  TRY(finish_installer_work(context, installer));
  TRY(recover_update_journal(context));
  if (!platform::entry_present(layout::updates_path(context.installRoot, layout::kCommittedFile)))
    TRY(seed_first_run(context));
  return reconcile_committed_state(context);
}

}  // namespace velmora::update
