#include "update/transaction/apply.hpp"

#include "base/json/accessors.hpp"
#include "base/json/reader.hpp"
#include "base/text/utf8.hpp"
#include "platform/files/resolved_path.hpp"
#include "update/catalog/watermark.hpp"
#include "update/conversations/pins.hpp"
#include "update/skill_store/skill_store.hpp"
#include "update/skill_store/skills_catalog.hpp"
#include "update/transaction/change_list.hpp"
#include "update/transaction/fault_points.hpp"
#include "update/transaction/folders.hpp"
#include "update/transaction/last_attempt.hpp"
#include "update/transaction/recovery.hpp"
#include "update/verification/verified_target.hpp"
#include "update_state/files/bounded_read.hpp"
#include "update_state/files/layout.hpp"
#include "update_state/files/limits.hpp"
#include "update_state/files/reparse.hpp"
#include "update_state/inventory/inventory.hpp"
#include "update_state/inventory/tree.hpp"
#include "update_state/records/committed.hpp"
#include "update_state/records/state_files.hpp"

namespace velmora::update {

namespace fs = std::filesystem;
namespace layout = update_state::layout;
using base::JsonObject;
using base::JsonValue;
using base::member_or_null;
using update_state::Committed;

namespace {

// plan.json must name exactly this request: schema 1 (a plain integer),
// then the same txId, then the same digest.
Result<void> check_plan(const JsonValue& plan, std::string_view tx_id, std::string_view digest) {
  const JsonValue* schema = plan.find("schema");
  const JsonValue* plan_tx = plan.find("txId");
  const JsonValue* plan_digest = plan.find("digest");
  if (schema == nullptr || *schema != JsonValue(1) || plan_tx == nullptr || !plan_tx->is_string() ||
      plan_tx->as_string() != tx_id || plan_digest == nullptr || !plan_digest->is_string() ||
      plan_digest->as_string() != digest)
    return fail("Transaction plan mismatch");
  return ok();
}

// Every skill of the target must be installed intact already or staged
// intact for this transaction.
Result<void> check_staged_skills(const fs::path& data_root, std::string_view tx_id, const JsonValue& skills) {
  const JsonValue* list = skills.find("skills");
  if (list == nullptr || !list->is_list()) return fail("Missing skills");
  for (const JsonValue& skill : list->as_list()) {
    std::string id(TRY(base::require_string_field(skill, "id")));
    std::string revision(TRY(base::require_string_field(skill, "revision")));
    const JsonValue& inventory = member_or_null(skill, "files");
    if (update_state::verify_inventory_tree(skill_package_path(data_root, id, revision), inventory)) continue;
    TRY(update_state::verify_inventory_tree(skill_staging_folder(data_root, tx_id) / id, inventory));
  }
  return ok();
}

// The request may start: no transaction pending, not cancelled, an
// authorized committed state to update from, a well-formed id and digest.
Result<Committed> check_request(const UpdaterContext& context, std::string_view tx_id, std::string_view digest,
                                const std::atomic<bool>& cancelled) {
  if (platform::path_exists(layout::updates_path(context.installRoot, layout::kJournalFile)))
    return fail("An update requires recovery");
  if (cancelled.load()) return fail("Update cancelled before commit");
  Committed old_record = TRY(read_committed_state(context));
  if (!base::is_transaction_id(tx_id)) return fail("Invalid transaction id");
  TRY(base::require_sha256_hex(digest));
  return old_record;
}

// The release staged in .updates/next, as its files hold it.
struct StagedRelease {
  JsonValue envelope;
  std::string app;
  std::string skills;
  std::string seedSkills;  // the skills bytes when no seed-skills.json is staged
};

// The staged plan must name this request; then the staged release is read.
Result<StagedRelease> read_staged_release(const fs::path& next, std::string_view tx_id, std::string_view digest) {
  const JsonValue plan = TRY(update_state::read_json_file(next / layout::kPlanFile));
  TRY(check_plan(plan, tx_id, digest));
  StagedRelease staged;
  staged.envelope = TRY(update_state::read_json_file(next / layout::kEnvelopeFile));
  staged.app = TRY(update_state::read_bounded_file(next / layout::kAppDescriptorFile, update_state::kDescriptorLimit));
  staged.skills =
      TRY(update_state::read_bounded_file(next / layout::kSkillsDescriptorFile, update_state::kDescriptorLimit));
  staged.seedSkills = staged.skills;
  if (platform::path_exists(next / layout::kSeedSkillsDescriptorFile))
    staged.seedSkills =
        TRY(update_state::read_bounded_file(next / layout::kSeedSkillsDescriptorFile, update_state::kDescriptorLimit));
  return staged;
}

// The committed state the update is to produce, its receipt stamped with
// the transaction and the time; the change list is filled in once the
// current state is verified too.
Result<Committed> build_target_record(const UpdaterContext& context, StagedRelease staged, std::string_view tx_id) {
  const std::string& data_root = context.dataRoot.native();
  if (!base::is_valid_utf8(data_root)) return fail("Non-Unicode data root");
  const JsonValue skills_value = TRY(base::parse_strict_json(staged.skills, update_state::kDescriptorLimit));
  std::string skill_set_id = TRY(verify_skills_catalog(skills_value));
  const std::uint64_t installed_at = TRY(unix_seconds());
  return update_state::build_committed({
      .dataRoot = data_root,
      .envelope = std::move(staged.envelope),
      .app = staged.app,
      .skills = staged.skills,
      .seedSkills = staged.seedSkills,
      .skillSetId = std::move(skill_set_id),
      .origin = "update",
      .receipt = JsonObject{{"changes", base::JsonList{}}, {"installedAt", installed_at}, {"txId", std::string(tx_id)}},
  });
}

// The target must be the catalog the plan names, its files must fit both
// resources folders, and the saved conversations must stay resumable.
Result<VerifiedTarget> authorize_update_target(const UpdaterContext& context, const Committed& target,
                                               std::string_view digest) {
  VerifiedTarget verified = TRY(authorize_target(context, target));
  if (verified.catalogDigest.size() != 64 || verified.catalogDigest != digest)
    return fail("Transaction catalog digest mismatch");
  const JsonValue& files = member_or_null(verified.app, "files");
  TRY(update_state::check_update_root_paths(layout::resources_folder(context.installRoot), files));
  TRY(update_state::check_update_root_paths(
      layout::updates_path(context.installRoot, layout::kNextFolder) / layout::kResourcesFolder, files));
  TRY(check_conversation_pins(context.dataRoot, verified));
  return verified;
}

// The target keeps the current state's legacy provenance, and its receipt
// lists what changes from the current release.
Result<void> record_changes(const UpdaterContext& context, const Committed& old_record, const VerifiedTarget& verified,
                            Committed& target) {
  target.legacyProvenance = old_record.legacyProvenance;
  const VerifiedTarget current = TRY(authorize_target(context, old_record));
  target.receipt.as_object()["changes"] =
      TRY(build_change_list(current.app, verified.app, current.skills, verified.skills));
  return ok();
}

// Everything the commit will move must be staged intact, no earlier backup
// may stand in the way, and the catalog's sequence is accepted. Whether the
// resources are replaced: a new release, or resources staged anyway.
Result<bool> check_staged_material(const UpdaterContext& context, const Committed& old_record, const Committed& target,
                                   const VerifiedTarget& verified, std::string_view tx_id) {
  const fs::path& install = context.installRoot;
  const fs::path staged_resources = layout::updates_path(install, layout::kNextFolder) / layout::kResourcesFolder;
  const bool replace_resources =
      old_record.appReleaseId != target.appReleaseId || platform::path_exists(staged_resources);
  if (replace_resources)
    TRY(update_state::verify_inventory_tree(staged_resources, member_or_null(verified.app, "files")));
  TRY(check_staged_skills(context.dataRoot, tx_id, verified.skills));
  if (platform::path_exists(previous_folder(install))) return fail("Unknown previous release backup");
  TRY(accept_catalog_sequence(install, verified.catalog, verified.catalogDigest));
  return replace_resources;
}

// The journal in its "prepared" phase, on disk: from here a crash is
// recovered from it.
Result<update_state::Journal> write_prepared_journal(const UpdaterContext& context, std::string_view tx_id,
                                                     const Committed& old_record, const Committed& target) {
  update_state::Journal journal;
  journal.schema = 1;
  journal.txId = std::string(tx_id);
  journal.old = old_record;
  journal.target = target;
  journal.phase = "prepared";
  journal.installIdentity = TRY(update_state::directory_identity(context.installRoot));
  journal.dataIdentity = TRY(update_state::directory_identity(context.dataRoot));
  TRY(update_state::write_state_journal(layout::updates_path(context.installRoot, layout::kJournalFile), journal));
  VELMORA_TRANSACTION_POINT("transaction.journal-written", journal.txId.c_str());
  return journal;
}

// A failed commit is recovered from its journal and recorded as refused.
Result<void> recover_failed_commit(const UpdaterContext& context, const Result<void>& committed) {
  TRY(recover_update_journal(context));
  TRY(record_update_refusal(context, committed.error()));
  return committed;
}

}  // namespace

Result<void> apply_update(const UpdaterContext& context, std::string_view tx_id, std::string_view digest,
                          const std::atomic<bool>& cancelled, const HealthRunner& health) {
  const Committed old_record = TRY(check_request(context, tx_id, digest, cancelled));
  StagedRelease staged =
      TRY(read_staged_release(layout::updates_path(context.installRoot, layout::kNextFolder), tx_id, digest));
  Committed target = TRY(build_target_record(context, std::move(staged), tx_id));
  const VerifiedTarget verified = TRY(authorize_update_target(context, target, digest));
  TRY(record_changes(context, old_record, verified, target));
  const bool replace_resources = TRY(check_staged_material(context, old_record, target, verified, tx_id));
  update_state::Journal journal = TRY(write_prepared_journal(context, tx_id, old_record, target));

  auto committed = commit_update(CommitRequest{
      .cancelled = cancelled,
      .context = context,
      .catalog = verified.catalog,
      .app = verified.app,
      .skills = verified.skills,
      .skillSetId = verified.skillSetId,
      .txId = std::string(tx_id),
      .replaceResources = replace_resources,
      .journal = std::move(journal),
      .health = health,
  });
  if (committed) return ok();
  return recover_failed_commit(context, committed);
}

}  // namespace velmora::update
