/*
 * Rolls a committed recovery transaction forward into the data directory. It binds the recorded
 * roots, confirms the committed target is this transaction's, rechecks the target, its skill
 * packages and the data directory's identity, then verifies every publication, writes the
 * migration receipt when one was recorded, and writes skill-store/active.json through a root bound
 * to the recorded store identity. The record is rewritten in phase "committed" and only then
 * removed, with the bound roots reverified before and after that write.
 */
#include "update_recovery/transaction/committed_projection.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "base/json/writer.hpp"
#include "platform/files/resolved_path.hpp"
#include "update/skill_store/skill_store.hpp"
#include "update_recovery/copy/skill_store_staging.hpp"
#include "update_recovery/copy/verified_copy.hpp"
#include "update_recovery/files/bound_files.hpp"
#include "update_recovery/files/bound_root.hpp"
#include "update_recovery/model/consistency_checks.hpp"
#include "update_recovery/model/intent_roots.hpp"
#include "update_recovery/model/recovery_intent.hpp"
#include "update_recovery/model/recovery_model.hpp"
#include "update_recovery/transaction/recovery_fault_points.hpp"
#include "update_state/files/bounded_read.hpp"
#include "update_state/files/layout.hpp"
#include "update_state/files/reparse.hpp"
#include "update_state/inventory/path_safety.hpp"

namespace velmora::update_recovery {

namespace fs = std::filesystem;
namespace layout = update_state::layout;
using update_state::Publication;
using update_state::RecoveryIntent;

namespace {

// Every publication is still the published object with its content. A
// skill store published whole may already hold the active.json this
// projection writes; with the same bytes it is accounted for.
Result<void> verify_publications(const fs::path& data_root, const RecoveryIntent& intent, BoundRoot& data,
                                 const std::string& active) {
  for (const Publication& publication : intent.publications) {
    // The data root is reverified before each publication, so a replaced data directory is caught
    // between checks.
    TRY(verify_bound_root(data));
    const fs::path path = data_root / TRY(update_state::safe_update_path(publication.path));
    if (publication.path != layout::kSkillStoreFolder) {
      TRY(verify_published_root(path, publication));
      continue;
    }
    // A copy, so the extra active.json entry never reaches the caller's intent.
    Publication owned = publication;
    const std::optional<std::string> current =
        TRY(read_bound_metadata(data, layout::kActiveSetPath, kBoundMetadataLimit));
    // An existing active.json can only be accepted with exactly the bytes this projection writes;
    // it is then added to the owned manifest so the store's content check accounts for it. When it
    // is absent the manifest is checked as recorded.
    if (current) {
      if (*current != active) return fail("Committed projection conflicts with owned store publication");
      if (!owned.files.is_list()) return fail("Invalid owned store manifest");
      owned.files.as_list().push_back(file_entry_for_bytes(layout::kActiveSetFile, active));
    }
    TRY(verify_published_root(path, owned));
  }
  return ok();
}

// The migration receipt the transaction published: written again when it
// is missing, else it must still be the same document.
Result<void> project_receipt(const fs::path& data_root, const base::JsonValue& receipt, BoundRoot& data) {
  const fs::path path = data_root / layout::kLegacyMigrationReceiptFile;
  // Written only when missing; an existing receipt is parsed and compared as a JSON value, so an
  // equal document in other formatting still passes.
  if (!platform::path_exists(path))
    return write_bound_file(data, layout::kLegacyMigrationReceiptFile, base::write_json(receipt), false);
  if (TRY(update_state::read_json_file(path)) != receipt) return fail("Committed migration receipt conflict");
  return ok();
}

// The parent identity the skill-store's active.json snapshot recorded.
std::optional<std::string> snapshot_store_identity(const RecoveryIntent& intent) {
  // Found by scope and path rather than by position in the metadata list.
  const auto snapshot = std::ranges::find_if(intent.metadata, [](const update_state::MetadataSnapshot& s) {
    return s.scope == "data" && s.path == layout::kActiveSetPath;
  });
  return snapshot != intent.metadata.end() ? snapshot->parentIdentity : std::nullopt;
}

Result<void> verify_roots(IntentRoots& roots, const BoundRoot& store) {
  return verify_bound_roots({&roots.data, &store, &roots.install, &roots.workspace});
}

}  // namespace

Result<void> complete_committed_recovery(const update::UpdaterContext& context, RecoveryIntent intent) {
  IntentRoots roots = TRY(bind_intent_roots(context, intent, DataStage::skip));
  // Fails unless the committed record names this transaction's target.
  if (!TRY(committed_is_recovery_target(context.installRoot, intent))) return fail("Target is not committed");
  const update::VerifiedTarget target = TRY(verify_installed_target(context, intent));
  TRY(update::verify_skill_packages(context.dataRoot, target.skills));
  if (TRY(update_state::directory_identity(context.dataRoot)) != intent.dataIdentity)
    return fail("Committed data directory identity changed");

  // Serialized once: the same bytes are compared against an existing file and then written, so a
  // rerun sees identical content.
  const std::string active = base::write_json(update::active_skill_set_value(intent.target));
  TRY(verify_publications(context.dataRoot, intent, roots.data, active));
  // A receipt that is absent or JSON null means none was recorded, and the step is skipped.
  if (intent.profile.receipt && !intent.profile.receipt->is_null()) {
    TRY(project_receipt(context.dataRoot, *intent.profile.receipt, roots.data));
    VELMORA_RECOVERY_POINT("recovery.projection-receipt-written", intent.workId);
  }

  const std::optional<std::string> store_identity =
      skill_store_publication_identity(snapshot_store_identity(intent), intent.publications);
  // Without a recorded or published identity the store cannot be bound, so nothing is written to
  // it.
  if (!store_identity) return fail("Committed skill-store identity is missing");
  TRY(verify_bound_root(roots.data));
  // Binding by identity makes active.json land only in the store the transaction recorded.
  BoundRoot store = TRY(bind_root(layout::skill_store_folder(context.dataRoot), *store_identity));
  TRY(write_bound_file(store, layout::kActiveSetFile, active, true));
  VELMORA_RECOVERY_POINT("recovery.projection-active-written", intent.workId);

  TRY(verify_roots(roots, store));
  // The phase is persisted before the record is removed, so an interruption between the two leaves
  // a committed record that leads back to this roll-forward.
  intent.phase = "committed";
  TRY(write_recovery_intent(context.installRoot, intent));
  VELMORA_RECOVERY_POINT("recovery.projection-phase-written", intent.workId);
  TRY(verify_roots(roots, store));
  // Relative to the bound installation root: <updates folder>/<installer file>.
  const std::string record = std::string(layout::kUpdatesFolder) + "/" + std::string(layout::kInstallerFile);
  // Removing the record ends the transaction and is the last step.
  return remove_bound_entry(roots.install, record);
}

Result<void> complete_committed_recovery(const update::UpdaterContext& context) {
  // The intent is read and validated here, then moved into the overload, which changes its phase
  // before writing it.
  RecoveryIntent intent = TRY(read_recovery_intent(context));
  return complete_committed_recovery(context, std::move(intent));
}

}  // namespace velmora::update_recovery
