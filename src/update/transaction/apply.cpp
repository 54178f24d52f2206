#include "update/transaction/apply.hpp"

#include "update/conversations/pins.hpp"
#include "update/catalog/watermark.hpp"
#include "update/skill_store/skills_catalog.hpp"
#include "update/target/verified_target.hpp"
#include "update/transaction/change_list.hpp"
#include "update/transaction/fault_points.hpp"
#include "update/transaction/folders.hpp"
#include "update/transaction/last_attempt.hpp"
#include "update/transaction/material.hpp"
#include "update/transaction/recovery.hpp"
#include "update_state/files/bounded_read.hpp"
#include "update_state/files/reparse.hpp"
#include "update_state/inventory/inventory.hpp"
#include "update_state/inventory/tree.hpp"
#include "update_state/json/accessors.hpp"
#include "update_state/json/base64.hpp"
#include "update_state/json/limits.hpp"
#include "update_state/json/reader.hpp"
#include "update_state/json/sha256.hpp"
#include "update_state/json/utf8.hpp"
#include "update_state/records/state_files.hpp"

namespace velmora::update {

namespace fs = std::filesystem;
using update_state::Committed;
using update_state::JsonObject;
using update_state::JsonValue;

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
    std::string id(TRY(update_state::require_string_field(skill, "id")));
    std::string revision(TRY(update_state::require_string_field(skill, "revision")));
    const JsonValue& inventory = member_or_null(skill, "files");
    if (update_state::verify_inventory_tree(data_root / "skill-store" / "packages" / id / revision, inventory))
      continue;
    TRY(update_state::verify_inventory_tree(skill_staging_folder(data_root, tx_id) / id, inventory));
  }
  return ok();
}

}  // namespace

Result<void> apply_update(const UpdaterContext& context, std::string_view tx_id, std::string_view digest,
                          const std::atomic<bool>& cancelled, const HealthRunner& health) {
  const fs::path& install = context.installRoot;
  const fs::path next = next_folder(install);

  if (path_exists(journal_path(install))) return fail("An update requires recovery");
  if (cancelled.load()) return fail("Update cancelled before commit");
  const Committed old_record = TRY(read_committed_state(context));
  if (!update_state::is_transaction_id(tx_id)) return fail("Invalid transaction id");
  TRY(update_state::require_sha256_hex(digest));

  const JsonValue plan = TRY(update_state::read_json_file(next / "plan.json"));
  TRY(check_plan(plan, tx_id, digest));
  JsonValue envelope = TRY(update_state::read_json_file(next / "envelope.json"));
  const std::string app_bytes = TRY(update_state::read_bounded_file(next / "app.json", update_state::kDescriptorLimit));
  const std::string skills_bytes =
      TRY(update_state::read_bounded_file(next / "skills.json", update_state::kDescriptorLimit));
  std::string seed_bytes = skills_bytes;
  if (path_exists(next / "seed-skills.json"))
    seed_bytes = TRY(update_state::read_bounded_file(next / "seed-skills.json", update_state::kDescriptorLimit));

  const std::string& data_root = context.dataRoot.native();
  if (!update_state::is_valid_utf8(data_root)) return fail("Non-Unicode data root");
  Committed target;
  target.schema = 1;
  target.dataRoot = data_root;
  target.appReleaseId = update_state::sha256_hex(app_bytes);
  const JsonValue skills_value = TRY(update_state::parse_strict_json(skills_bytes, update_state::kDescriptorLimit));
  target.skillSetId = TRY(verify_skills_catalog(skills_value));
  target.envelope = std::move(envelope);
  target.appBase64 = update_state::encode_base64(app_bytes);
  target.skillsBase64 = update_state::encode_base64(skills_bytes);
  target.seedSkillsBase64 = update_state::encode_base64(seed_bytes);
  target.origin = "update";
  const std::uint64_t installed_at = TRY(unix_seconds());
  target.receipt = JsonObject{{"changes", update_state::JsonList{}},
                              {"installedAt", installed_at},
                              {"txId", std::string(tx_id)}};

  const VerifiedTarget verified = TRY(authorize_target(context, target));
  if (verified.catalogDigest.size() != 64 || verified.catalogDigest != digest)
    return fail("Transaction catalog digest mismatch");
  TRY(update_state::check_update_root_paths(install / "resources", member_or_null(verified.app, "files")));
  TRY(update_state::check_update_root_paths(next / "resources", member_or_null(verified.app, "files")));
  TRY(check_conversation_pins(context.dataRoot, verified));

  target.legacyProvenance = old_record.legacyProvenance;
  const VerifiedTarget current = TRY(authorize_target(context, old_record));
  target.receipt.as_object()["changes"] =
      TRY(build_change_list(current.app, verified.app, current.skills, verified.skills));

  const bool replace_resources = old_record.appReleaseId != target.appReleaseId || path_exists(next / "resources");
  if (replace_resources) TRY(update_state::verify_inventory_tree(next / "resources", member_or_null(verified.app, "files")));
  TRY(check_staged_skills(context.dataRoot, tx_id, verified.skills));
  if (path_exists(previous_folder(install))) return fail("Unknown previous release backup");
  TRY(accept_catalog_sequence(install, verified.catalog, verified.catalogDigest));

  update_state::Journal journal;
  journal.schema = 1;
  journal.txId = std::string(tx_id);
  journal.old = old_record;
  journal.target = target;
  journal.phase = "prepared";
  journal.installIdentity = TRY(update_state::directory_identity(install));
  journal.dataIdentity = TRY(update_state::directory_identity(context.dataRoot));
  TRY(update_state::write_state_journal(journal_path(install), journal));
  VELMORA_TRANSACTION_POINT("transaction.journal-written", journal.txId.c_str());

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
  TRY(recover_update_journal(context));
  TRY(record_update_refusal(context, committed.error()));
  return committed;
}

}  // namespace velmora::update
