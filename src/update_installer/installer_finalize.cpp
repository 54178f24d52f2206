/*
 * Finalizes a schema-1 installation whose intent is in "copying", with committed.json as its
 * commit point. Historical proofs from the intent, any current committed record and any installed
 * seed folder are merged into the target, which is then authorized. The installed files and skill
 * packages are checked, and a health check runs in a fresh workspace against a staged copy of the
 * store. The release is then checked again, and the records are written in the order of
 * kFinalizeFaultPoints, with a fault point after each step and the intent file removed last.
 */
#include <string>
#include <vector>

#include "base/json/accessors.hpp"
#include "base/text/utf8.hpp"
#include "platform/basics/environment.hpp"
#include "platform/files/files.hpp"
#include "platform/files/resolved_path.hpp"
#include "update/catalog/watermark.hpp"
#include "update/skill_store/skill_store.hpp"
#include "update/transaction/commit.hpp"
#include "update/transaction/folders.hpp"
#include "update/transaction/material.hpp"
#include "update/verification/verified_target.hpp"
#include "update_installer/finalize_points.hpp"
#include "update_installer/installer_flow.hpp"
#include "update_installer/installer_intent.hpp"
#include "update_recovery/copy/skill_store_staging.hpp"
#include "update_recovery/files/identity.hpp"
#include "update_recovery/model/installer_seed.hpp"
#include "update_recovery/model/proof_merge.hpp"
#include "update_state/files/layout.hpp"
#include "update_state/files/reparse.hpp"
#include "update_state/files/state_writer.hpp"
#include "update_state/inventory/tree.hpp"
#include "update_state/records/state_files.hpp"

namespace velmora::update_installer {

namespace fs = std::filesystem;
namespace layout = update_state::layout;
using base::JsonValue;
using update_state::Committed;
using update_state::LegacyProvenance;

namespace {

// The proofs of the installation's current committed state, when it has one.
Result<std::vector<LegacyProvenance>> committed_proofs(const update::UpdaterContext& context) {
  const fs::path path = layout::updates_path(context.installRoot, layout::kCommittedFile);
  if (!platform::path_exists(path)) return std::vector<LegacyProvenance>();
  const Committed old = TRY(update_state::read_committed(path));
  // The old record is fully verified before its proofs are used, so an unverifiable committed.json
  // stops the finalize.
  TRY(update::verify_committed(old, context.trust));
  return old.legacyProvenance;
}

// The proofs the installed seed folder carries, when there is one.
Result<std::vector<LegacyProvenance>> seed_proofs(const update::UpdaterContext& context) {
  const fs::path seed = layout::update_seed_folder(context.installRoot);
  if (!platform::path_exists(seed)) return std::vector<LegacyProvenance>();
  update_recovery::InstallerSeed loaded =
      TRY(update_recovery::load_installer_seed(seed, context.dataRoot, context.trust));
  return std::move(loaded.target.legacyProvenance);
}

// The copied files are exactly the signed release and its skill packages in
// the profile are intact.
Result<void> verify_installed_release(const update::UpdaterContext& context, const update::VerifiedTarget& target) {
  TRY(update_state::verify_inventory_tree(layout::resources_folder(context.installRoot),
                                          base::member_or_null(target.app, "files")));
  return update::verify_skill_packages(context.dataRoot, target.skills);
}

// A new folder of its own under .updates/health, named by this process and
// the time; one that already exists is refused, never reused.
Result<fs::path> create_health_workspace(const fs::path& install_root) {
  const std::uint64_t nanos = TRY(update::unix_nanos());
  // For example, process 4120 at nanos 1700 gets the health prefix followed by "4120-1700" under
  // the health folder.
  const fs::path workspace = layout::updates_path(install_root, layout::kHealthFolder) /
                             (std::string(layout::kInstallerHealthPrefix) +
                              std::to_string(platform::current_process_id()) + "-" + std::to_string(nanos));
  TRY(update_state::reject_reparse_path(workspace));
  if (!workspace.has_parent_path()) return fail("No health parent");
  TRY(update::create_folders(workspace.parent_path()));
  // The folder is made by file name through a handle to its parent, after the full path was
  // checked for reparse points.
  auto parent = platform::open_directory(workspace.parent_path());
  if (!parent) return fail(update_recovery::io_error_text(parent.error()));
  if (auto made = platform::make_directory_at(*parent, workspace.filename().native()); !made) {
    return fail(update_recovery::io_error_text(made.error()));
  }
  return workspace;
}

// expected.json of the health check: the target as an update expects it, but
// with the skill store staged inside the workspace, so the check never runs
// on the profile's own store.
Result<JsonValue> installer_health_expectation(const update::UpdaterContext& context,
                                               const update::VerifiedTarget& target, const fs::path& workspace) {
  update::HealthExpectation expectation =
      update::update_health_expectation(context, target.catalog, target.app, target.skillSetId);
  const fs::path store = workspace / layout::kSkillStoreFolder;
  // The store path goes into the expectation as text, so a path that is not valid UTF-8 is refused
  // instead of written.
  if (!base::is_valid_utf8(store.native())) return fail("Non-Unicode health workspace");
  expectation.skillStore = store.native();
  return update::health_expectation_value(expectation);
}

}  // namespace

Result<void> finalize_installer(const update::UpdaterContext& context,
                                const update_recovery::InstallerControl& control) {
  const fs::path& root = context.installRoot;
  update_state::Intent intent = TRY(read_installer_intent(context));
  // Only an intent that the copying step advanced can be finalized; a "prepared" one fails here.
  if (intent.phase != "copying") return fail("Installer copying intent is missing");

  const std::vector<LegacyProvenance> old_proofs = TRY(committed_proofs(context));
  const std::vector<LegacyProvenance> installed_seed_proofs = TRY(seed_proofs(context));
  // The merge runs before authorization, so the target that is authorized and later committed also
  // carries the proofs of the old record and the installed seed.
  intent.target.legacyProvenance = TRY(update_recovery::merge_historical_proofs(
      intent.target.legacyProvenance, old_proofs, installed_seed_proofs, context.trust));
  const update::VerifiedTarget target = TRY(update::authorize_target(context, intent.target));

  TRY(verify_installed_bootstrap(context));
  TRY(update_state::verify_inventory_tree(layout::resources_folder(root), base::member_or_null(target.app, "files")));
  // A slot left by an interrupted run is assembled afresh.
  TRY(update_state::remove_tree(update::skill_staging_folder(context.dataRoot, layout::kInstallerStagingSlot)));
  const fs::path skills_source = layout::seed_skills_source(root);
  // Packages come from the release's seed skills source, are assembled in the installer slot and
  // are then verified in the profile.
  TRY(update::install_skill_packages(context.dataRoot, target.skills, layout::kInstallerStagingSlot, &skills_source));
  TRY(update::verify_skill_packages(context.dataRoot, target.skills));
  VELMORA_INSTALLER_POINT("installer.packages-installed");

  const fs::path workspace = TRY(create_health_workspace(root));
  TRY(update_recovery::stage_skill_store(workspace / layout::kSkillStoreFolder, target.skills,
                                         layout::skill_store_path(context.dataRoot, layout::kSkillPackagesFolder),
                                         true));
  const JsonValue expected = TRY(installer_health_expectation(context, target, workspace));
  TRY(update_state::write_state_value(workspace / layout::kHealthExpectationFile, expected));
  VELMORA_INSTALLER_POINT("installer.expectation-written");
  // A missing runner fails after the expectation is written, leaving the intent in "copying" for a
  // rerun.
  if (!control.health_check) return fail("Cannot start complete-set health: no health runner");
  TRY(control.health_check(workspace, expected));
  // Whatever the health value probed, a setup program that went away or
  // cancelled while it ran gets no commit.
  if (control.cancelled && control.cancelled()) return fail("Installer cancelled before commit");
  VELMORA_INSTALLER_POINT("installer.health-passed");

  // Nothing the health script did may have changed the release or the packages.
  TRY(verify_installed_release(context, target));
  // The distribution bytes are taken from the verified app and written atomically before the
  // catalog sequence is accepted.
  const std::string distribution = TRY(update::distribution_bytes(target.app));
  TRY(update_state::write_file_atomically(layout::distribution_path(root), distribution));
  VELMORA_INSTALLER_POINT("installer.distribution-written");
  TRY(update::accept_catalog_sequence(root, target.catalog, target.catalogDigest));
  VELMORA_INSTALLER_POINT("installer.watermark-accepted");
  // The intent is rewritten with the merged proofs and its phase still "copying", so a crash
  // before committed.json lets a rerun finalize the same target.
  TRY(update_state::write_state_intent(installer_intent_path(context), intent));
  VELMORA_INSTALLER_POINT("installer.intent-rewritten");
  // Once this record is written the installation is committed; the later steps only bring the
  // profile's active set in line and remove the intent.
  TRY(update_state::write_state_committed(layout::updates_path(root, layout::kCommittedFile), intent.target));
  VELMORA_INSTALLER_POINT("installer.committed");
  TRY(update::write_active_skill_set(context.dataRoot, intent.target));
  VELMORA_INSTALLER_POINT("installer.active-set-written");
  // Removing the intent last means a run interrupted after the commit still leaves a "copying"
  // intent behind.
  return update::remove_file(installer_intent_path(context));
}

}  // namespace velmora::update_installer
