/*
 * Reads back a recovery intent record and accepts it only after proving again what it claims:
 * schema and phase, the receipt derived from work id and time, the absence of a journal, the
 * authorized target and legacy baselines, the identities of the install root, workspace and data
 * stage, the workspace target seed, the watermark, the write sets, the historical proofs, the
 * metadata snapshots and the publication frontier. The checks run in that order and the first
 * failure's text is returned. Writing an intent only hands the record to the state-file writer.
 */
#include "update_recovery/model/recovery_intent.hpp"

#include <optional>
#include <vector>

#include "base/encoding/base64.hpp"
#include "base/json/accessors.hpp"
#include "base/json/reader.hpp"
#include "platform/files/resolved_path.hpp"
#include "update/history/historical_proofs.hpp"
#include "update/verification/verified_target.hpp"
#include "update_recovery/files/identity.hpp"
#include "update_recovery/model/committed_compare.hpp"
#include "update_recovery/model/installer_seed.hpp"
#include "update_recovery/model/legacy_baselines.hpp"
#include "update_recovery/model/proof_merge.hpp"
#include "update_recovery/model/publication_frontier.hpp"
#include "update_recovery/model/recovery_model.hpp"
#include "update_state/files/bounded_read.hpp"
#include "update_state/files/layout.hpp"
#include "update_state/files/limits.hpp"
#include "update_state/files/reparse.hpp"
#include "update_state/records/state_files.hpp"

namespace velmora::update_recovery {

namespace fs = std::filesystem;
namespace layout = update_state::layout;
using base::JsonValue;
using update_state::LegacyProvenance;
using update_state::RecoveryIntent;

namespace {

// Largest sequence a catalog or watermark may carry (2^53 - 1).
constexpr std::uint64_t kMaxSequence = 9'007'199'254'740'991;

Result<void> check_identity(const fs::path& path, const std::string& expected) {
  if (TRY(update_state::directory_identity(path)) != expected) return fail("Recovery root identity changed");
  return ok();
}

// The watermark may be ahead of the catalog but never behind it: watermark 7 against catalog 5
// passes whatever the digests, 5 against 5 needs equal digests, and 4 against 5 refuses.
Result<void> check_watermark(const fs::path& install_root, const update::VerifiedTarget& target) {
  const JsonValue watermark =
      TRY(update_state::read_json_file(layout::updates_path(install_root, layout::kHighestFile)));
  const std::uint64_t sequence = TRY(base::require_u64_field(watermark, "sequence", kMaxSequence, false));
  const std::string_view digest = TRY(base::require_string_field(watermark, "digest"));
  TRY(base::require_sha256_hex(digest));
  const std::uint64_t catalog_sequence = TRY(base::require_u64_field(target.catalog, "sequence", kMaxSequence, false));
  if (sequence < catalog_sequence || (sequence == catalog_sequence && digest != target.catalogDigest))
    return fail("Recovery accepted watermark mismatch");
  return ok();
}

// The old installation's seed: in the workspace backup, or back in the live
// place after a restore moved it there.
Result<std::vector<LegacyProvenance>> old_seed_provenance(const update::UpdaterContext& context,
                                                          const RecoveryIntent& intent, const fs::path& workspace) {
  // Without an old seed the old seed adds no proofs.
  if (!intent.oldSeed) return std::vector<LegacyProvenance>();
  const update_state::RecoveryRoot* root = find_recovery_root(intent.roots, layout::kUpdateSeedFolder);
  if (root == nullptr || !root->backup) return fail("Missing old seed identity");
  std::optional<fs::path> found;
  // The workspace backup is tried before the live folder; an absent candidate is skipped, and one
  // with a different identity lets the search go on to the next candidate.
  for (const fs::path& candidate : {workspace / layout::kRecoveryBackupFolder / layout::kUpdateSeedFolder,
                                    layout::update_seed_folder(context.installRoot)}) {
    if (!platform::path_exists(candidate)) continue;
    if (TRY(recovery_identity(candidate)) == *root->backup) {
      found = candidate;
      break;
    }
  }
  if (!found) return fail("Historical seed identity changed");
  InstallerSeed seed = TRY(load_installer_seed(*found, context.dataRoot, context.trust));
  return std::move(seed.target.legacyProvenance);
}

Result<void> check_proofs(const update::UpdaterContext& context, const RecoveryIntent& intent,
                          const InstallerSeed& target_seed, const fs::path& workspace) {
  std::vector<LegacyProvenance> previous;
  if (const update_state::Committed* old = intent.previous.committed()) previous = old->legacyProvenance;
  // The proofs are merged again from the same three sources as at prepare, now with the old seed
  // read from wherever it currently sits.
  const std::vector<LegacyProvenance> old_seed = TRY(old_seed_provenance(context, intent, workspace));
  const std::vector<LegacyProvenance> merged =
      TRY(merge_historical_proofs(target_seed.target.legacyProvenance, previous, old_seed, context.trust));
  const update::ProofMap target_map =
      TRY(update::verify_historical_proofs(intent.target.legacyProvenance, context.trust));
  const update::ProofMap merged_map = TRY(update::verify_historical_proofs(merged, context.trust));
  // Every proof in the recomputed union must appear in the intent's target with the same skill set
  // id; extra proofs in the target are allowed.
  for (const auto& [digest, skill_set_id] : merged_map) {
    const auto found = target_map.find(digest);
    if (found == target_map.end() || found->second != skill_set_id)
      return fail("Recovery target lost authenticated historical baseline provenance");
  }
  return ok();
}

Result<void> check_snapshots(const RecoveryIntent& intent) {
  for (const update_state::MetadataSnapshot& snapshot : intent.metadata) {
    // Snapshots without bytes are skipped; every other one must decode as base64 and parse as
    // strict JSON within the state-file limit.
    if (!snapshot.bytes) continue;
    const std::string bytes = TRY(base::decode_canonical_base64(*snapshot.bytes));
    TRY(base::parse_strict_json(bytes, update_state::kStateFileLimit));
  }
  // front() relies on the metadata write-set check that read_recovery_intent makes before calling
  // this.
  const std::optional<std::string>& old = intent.metadata.front().bytes;
  const update_state::Committed* previous = intent.previous.committed();
  // Two cases pass: the first snapshot decodes to a committed record equal to the current
  // committed state, or there is neither a snapshot nor a committed state; every other combination
  // is a mismatch.
  if (old) {
    const update_state::Committed snapshot = TRY(decode_committed_base64(*old));
    if (previous != nullptr && update_state::committed_json_equal(*previous, snapshot)) return ok();
  } else if (previous == nullptr) {
    return ok();
  }
  return fail("Old committed snapshot mismatch");
}

}  // namespace

Result<bool> installer_intent_is_recovery(const update::UpdaterContext& context) {
  const fs::path path = recovery_intent_path(context.installRoot);
  // An absent intent file yields false rather than an error.
  if (!platform::path_exists(path)) return false;
  const JsonValue document = TRY(update_state::read_json_file(path));
  return TRY(update_state::installer_record_kind(document)) == update_state::InstallerRecordKind::recovery;
}

Result<RecoveryIntent> read_recovery_intent(const update::UpdaterContext& context) {
  const fs::path& install = context.installRoot;
  const std::string bytes =
      TRY(update_state::read_bounded_file(recovery_intent_path(install), update_state::kStateFileLimit));
  const JsonValue document = TRY(base::parse_strict_json(bytes, update_state::kStateFileLimit));
  RecoveryIntent intent = TRY(update_state::deserialize_recovery_intent(document));

  if (intent.schema != 2 || !is_recovery_phase(intent.phase)) return fail("Unknown recovery intent");
  // The receipt must equal the one derived from the intent's work id and time, tying the target to
  // this transaction.
  if (intent.target.receipt != expected_installer_receipt(intent.workId, intent.at))
    return fail("Recovery transaction identity mismatch");
  // A journal existing beside a recovery intent is refused, because only one pending transaction
  // can be resumed.
  if (platform::path_exists(layout::updates_path(install, layout::kJournalFile)))
    return fail("Two pending transactions require repair");
  const update::VerifiedTarget verified = TRY(update::authorize_target(context, intent.target));
  TRY(verify_legacy_baselines(context, intent.previous, verified));

  const fs::path workspace = TRY(recovery_workspace_path(install, intent.workId));
  const fs::path stage = TRY(recovery_data_stage_path(context.dataRoot, intent.workId));
  // All three identities are compared with those stored in the intent, so a root replaced since
  // prepare is refused.
  TRY(check_identity(install, intent.installIdentity));
  TRY(check_identity(workspace, intent.workIdentity));
  TRY(check_identity(stage, intent.dataStageIdentity));

  const InstallerSeed target_seed =
      TRY(load_installer_seed(workspace / layout::kRecoveryTargetSeedFolder, context.dataRoot, context.trust));
  // The seed kept in the workspace must describe the same target as the intent itself.
  if (!same_installer_target(target_seed.target, intent.target)) return fail("Recovery seed/target mismatch");
  TRY(check_watermark(install, verified));
  if (intent.writer.pid == 0 || intent.writer.created == 0) return fail("Invalid recovery writer");
  // The root list must have the expected count and no mismatching root.
  if (intent.roots.size() != kRecoveryRootNames.size() || recovery_roots_mismatch(intent.roots))
    return fail("Invalid recovery write set");
  TRY(check_proofs(context, intent, target_seed, workspace));
  if (intent.metadata.size() != kMetadataWriteSet.size() || metadata_write_set_mismatch(intent.metadata))
    return fail("Invalid metadata write set");
  TRY(check_snapshots(intent));

  // The signed files come from the verified target's catalog together with the catalogs of the
  // seed's baselines.
  const std::vector<JsonValue> catalogs = signed_skill_catalogs(verified, target_seed.baselines);
  const SignedFileMap signed_files = TRY(signed_file_map(catalogs));
  TRY(check_publication_frontier(intent.publications, signed_files));
  return intent;
}

Result<void> write_recovery_intent(const fs::path& install_root, const RecoveryIntent& intent) {
  return update_state::write_state_recovery_intent(recovery_intent_path(install_root), intent);
}

}  // namespace velmora::update_recovery
