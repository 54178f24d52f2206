/*
 * Prepares a schema-1 installation and writes its intent in phase "prepared". The target is
 * authorized and checked against the replay watermark and the install root's paths, and a pending
 * update journal stops the run. An existing intent is continued only for the same target.
 * Otherwise the current installation decides the check: a committed one must be proven, a legacy
 * one must match the signed baseline, orphan metadata is refused and an empty root has its legacy
 * conversations read. Conversation pins are checked before the intent records the identities of
 * both roots.
 */
#include <algorithm>

#include "base/encoding/sha256.hpp"
#include "base/json/accessors.hpp"
#include "base/json/writer.hpp"
#include "platform/files/resolved_path.hpp"
#include "update/catalog/descriptor.hpp"
#include "update/catalog/watermark.hpp"
#include "update/conversations/legacy_migration.hpp"
#include "update/conversations/pins.hpp"
#include "update/history/legacy_installers.hpp"
#include "update/skill_store/skill_store.hpp"
#include "update/skill_store/skills_catalog.hpp"
#include "update/verification/verified_target.hpp"
#include "update_installer/installer_flow.hpp"
#include "update_installer/installer_intent.hpp"
#include "update_recovery/files/tree_walks.hpp"
#include "update_recovery/model/committed_compare.hpp"
#include "update_state/files/layout.hpp"
#include "update_state/files/reparse.hpp"
#include "update_state/inventory/inventory.hpp"
#include "update_state/inventory/tree.hpp"
#include "update_state/records/state_files.hpp"

namespace velmora::update_installer {

namespace fs = std::filesystem;
namespace layout = update_state::layout;
using base::JsonValue;
using base::member_or_null;
using update_state::Committed;

namespace {

// An earlier run of the same signed installer left its intent: only that
// target may continue it, whatever phase it reached.
Result<void> continue_intent(const update::UpdaterContext& context, const update::VerifiedTarget& verified,
                             const Committed& target, const std::optional<JsonValue>& legacy_baseline,
                             const fs::path& legacy_skills) {
  const update_state::Intent existing = TRY(read_installer_intent(context));
  // Provenance is left out of the comparison because finalize merges further proofs into the
  // intent's target.
  if (!update_recovery::same_committed_ignoring_provenance(existing.target, target)) {
    return fail("Installer repair requires the same signed target");
  }
  // A continued run with a baseline installs the legacy seed skills again; nothing else is redone
  // and no new intent is written.
  if (legacy_baseline) {
    TRY(update::install_legacy_seed_skills(context.dataRoot, verified, *legacy_baseline, &legacy_skills));
  }
  return ok();
}

// A legacy installation may be replaced only as the published baseline that
// the target's catalog signs describes it; its skills move into the store
// and the conversations that had no pin are recorded for the migration.
Result<void> replace_legacy_installation(const update::UpdaterContext& context, const update::VerifiedTarget& verified,
                                         const std::optional<JsonValue>& legacy_baseline,
                                         const fs::path& legacy_skills) {
  if (!legacy_baseline) {
    return fail("Published legacy 0.5.4 baseline is required before replacing this installation");
  }
  const JsonValue& baseline = *legacy_baseline;
  // The compact encoding is what the catalog describes, whatever spacing or
  // member order the payload's file has.
  const std::string bytes = base::write_json(baseline);
  TRY(update::verify_descriptor(bytes, verified.catalog.find("legacyBaseline")));
  const JsonValue* schema = baseline.find("schema");
  const JsonValue* installer = baseline.find("installerSha256");
  // Only schema 1 naming the first legacy installer's SHA-256 is accepted; a missing or non-string
  // member fails the same way.
  if (schema == nullptr || *schema != JsonValue(1) || installer == nullptr || !installer->is_string() ||
      installer->as_string() != update::first_legacy_installer_sha256()) {
    return fail("Unsupported published legacy installer");
  }
  // The launcher must be the baseline's bootstrap file; its error is wrapped in
  // legacy_mismatch_text so the refusal says no application files were replaced.
  if (auto launcher = update_state::verify_update_file(context.installRoot / layout::kExecutableFile,
                                                       member_or_null(baseline, "bootstrap"));
      !launcher) {
    return fail(legacy_mismatch_text(launcher.error()));
  }
  TRY(update_recovery::check_legacy_inventory(layout::resources_folder(context.installRoot),
                                              member_or_null(baseline, "files")));
  // The baseline's skills catalog yields the legacy set id, which the target catalog must list as
  // compatible.
  const std::string legacy_set = TRY(update::verify_skills_catalog(member_or_null(baseline, "skills")));
  const JsonValue* compatible = verified.catalog.find("compatibleSkillSets");
  if (compatible == nullptr || !compatible->is_list()) return fail("Missing compatibility");
  if (std::ranges::find(compatible->as_list(), JsonValue(legacy_set)) == compatible->as_list().end()) {
    return fail("Legacy baseline is incompatible with installer target");
  }
  TRY(update::install_legacy_seed_skills(context.dataRoot, verified, baseline, &legacy_skills));
  // The migration is recorded with the legacy set and the SHA-256 of the compact baseline bytes
  // that were checked above.
  return update::write_legacy_skill_migration(context.dataRoot, legacy_set, base::sha256_hex(bytes));
}

// A committed installation must hold exactly what its record names.
Result<void> prove_committed_installation(const update::UpdaterContext& context, const Committed& target) {
  const Committed installed =
      TRY(update_state::read_committed(layout::updates_path(context.installRoot, layout::kCommittedFile)));
  // The data root is compared before any verification, so an installer built for another profile
  // fails first.
  if (installed.dataRoot != target.dataRoot) return fail("Installer belongs to another data root");
  const update::VerifiedTarget proven = TRY(update::verify_committed(installed, context.trust));
  TRY(update_state::verify_inventory_tree(layout::resources_folder(context.installRoot),
                                          member_or_null(proven.app, "files")));
  return update::verify_skill_packages(context.dataRoot, proven.skills);
}

}  // namespace

std::string legacy_mismatch_text(std::string_view error) {
  return "Legacy installation does not match the signed 0.5.4 baseline; installation stopped before replacing "
         "application files. " +
         std::string(error);
}

Result<void> prepare_installer(const update::UpdaterContext& context, const Committed& target,
                               const std::optional<JsonValue>& legacy_baseline, const fs::path& legacy_skills) {
  const fs::path& root = context.installRoot;
  const update::VerifiedTarget verified = TRY(update::authorize_target(context, target));
  TRY(update::check_replay_watermark(root, verified.catalog, verified.catalogDigest));
  TRY(update_state::check_update_root_paths(layout::resources_folder(root), member_or_null(verified.app, "files")));
  // The journal check comes before the intent check, so even a repair run is refused while an
  // update journal exists.
  if (platform::path_exists(layout::updates_path(root, layout::kJournalFile))) {
    return fail("Run the previous desktop to recover its pending update before installing");
  }
  if (platform::path_exists(installer_intent_path(context))) {
    // An existing intent returns here: pins are not rechecked and the stored identities stay as
    // they were written.
    return continue_intent(context, verified, target, legacy_baseline, legacy_skills);
  }
  if (platform::path_exists(layout::updates_path(root, layout::kCommittedFile))) {
    TRY(prove_committed_installation(context, target));
  } else if (platform::path_exists(root / layout::kExecutableFile)) {
    TRY(replace_legacy_installation(context, verified, legacy_baseline, legacy_skills));
  } else if (platform::path_exists(layout::updates_path(root, layout::kHighestFile))) {
    return fail("Orphan updater metadata requires explicit repair");
  } else {
    // With no committed record, launcher or highest file this is a fresh install, where only the
    // legacy conversations are read.
    TRY(update::read_legacy_conversations(context.dataRoot));
  }
  TRY(update::check_conversation_pins(context.dataRoot, verified));
  update_state::Intent intent;
  intent.schema = 1;
  intent.phase = "prepared";
  // Recorded so that read_installer_intent can refuse the intent once either root is no longer the
  // same folder.
  intent.installIdentity = TRY(update_state::directory_identity(root));
  intent.dataIdentity = TRY(update_state::directory_identity(context.dataRoot));
  intent.target = target;
  return update_state::write_state_intent(installer_intent_path(context), intent);
}

}  // namespace velmora::update_installer
