// The checks and decisions of prepare, in their order. Nothing here writes:
// a refusal leaves the installation, the data directory and the legacy
// profile exactly as they were, and no intent exists.

#include "update_recovery/model/prepare_plan.hpp"

#include <algorithm>
#include <set>
#include <string>

#include "base/json/accessors.hpp"
#include "platform/files/files.hpp"
#include "platform/files/resolved_path.hpp"
#include "update/catalog/watermark.hpp"
#include "update/history/historical_proofs.hpp"
#include "update/skill_store/skills_catalog.hpp"
#include "update/transaction/folders.hpp"
#include "update_recovery/copy/skill_store_staging.hpp"
#include "update_recovery/files/identity.hpp"
#include "update_recovery/model/conversation_plan.hpp"
#include "update_recovery/model/proof_merge.hpp"
#include "update_state/files/bounded_read.hpp"
#include "update_state/files/layout.hpp"
#include "update_state/files/path_parts.hpp"
#include "update_state/files/reparse.hpp"
#include "update_state/inventory/inventory.hpp"

namespace velmora::update_recovery {

namespace fs = std::filesystem;
namespace layout = update_state::layout;
using base::JsonValue;
using update_state::LegacyProvenance;

namespace {

// A link at a record's place counts as a record (see prove_old_state).
Result<void> refuse_pending_work(const fs::path& install_root) {
  // The journal is checked before the installer record, so when both are present the refusal names
  // the previous desktop's pending update.
  if (platform::entry_present(layout::updates_path(install_root, layout::kJournalFile)))
    return fail("Run the previous desktop to recover its pending update before installing");
  if (platform::entry_present(layout::updates_path(install_root, layout::kInstallerFile)))
    return fail("Pending installer must be recovered before preparing another transaction");
  return ok();
}

// With a legacy profile beside the data root, the legacy folder is adopted;
// the data root may then not exist or must be empty.
Result<fs::path> choose_profile_source(const fs::path& data_root, bool legacy_present) {
  // Without a legacy profile the data root is the source as it stands, and its contents are not
  // inspected here.
  if (!legacy_present) return data_root;
  const std::optional<fs::path> parent = update_state::parent_of(data_root);
  if (!parent) return fail("No profile parent");
  // The legacy folder is looked for as a sibling of the data root, so a data root with no parent
  // cannot adopt one.
  const fs::path legacy = *parent / layout::kLegacyProfileFolder;
  // The reparse check runs before the existence test and the listing, so neither of them looks at
  // the legacy path before it has passed that check.
  TRY(update_state::reject_reparse_path(legacy));
  // A missing legacy folder gets the same text as a non-empty data root, so the two refusals
  // cannot be told apart by their message.
  if (!platform::directory_exists(legacy))
    return fail("Both profile directories contain data or legacy source is missing");
  // An absent data root is accepted; a present one must list no names at all, so a data root
  // holding a single empty subfolder still refuses.
  if (platform::path_exists(data_root)) {
    auto folder = platform::open_directory(data_root);
    if (!folder) return fail(io_error_text(folder.error()));
    auto names = platform::list_directory(*folder);
    if (!names) return fail(io_error_text(names.error()));
    if (!names->empty()) return fail("Both profile directories contain data or legacy source is missing");
  }
  return legacy;
}

// The payload's own proofs go first, so for a baseline also proven by the committed state or the
// old seed, the payload's proof is the one kept; a missing committed state or old seed contributes
// an empty list.
Result<std::vector<LegacyProvenance>> merged_proofs(const update::UpdaterContext& context, const PreparePlan& plan) {
  std::vector<LegacyProvenance> previous;
  if (const update_state::Committed* old = plan.old.previous.committed()) previous = old->legacyProvenance;
  std::vector<LegacyProvenance> old_seed;
  if (plan.old.old_seed) old_seed = plan.old.old_seed->target.legacyProvenance;
  return merge_historical_proofs(plan.payload.target.legacyProvenance, previous, old_seed, context.trust);
}

// An empty optional means the proven previous state is not a legacy baseline; otherwise a baseline
// missing its skills catalog or its reference's sha256 fails the whole prepare.
Result<std::optional<LegacyExpectation>> legacy_expectation(const update_state::Previous& previous) {
  const update_state::Baseline* baseline = previous.legacy();
  if (baseline == nullptr) return std::optional<LegacyExpectation>();
  std::string set_id = TRY(update::verify_skills_catalog(base::member_or_null(baseline->descriptor, "skills")));
  const std::string_view digest = TRY(base::require_string_field(baseline->reference, "sha256"));
  return std::optional<LegacyExpectation>(LegacyExpectation{std::move(set_id), std::string(digest)});
}

// Every set a conversation needs is either installed by this transaction or
// already saved intact in the profile, and whatever the profile holds of the
// sets this transaction installs is intact.
Result<void> check_profile_skill_sets(const PreparePlan& plan) {
  // The allowed sets are the target's set and each payload baseline's set; a required set outside
  // them must already be saved intact in the profile source.
  std::set<std::string, std::less<>> allowed = {plan.verified.skillSetId};
  for (const update_state::Baseline& baseline : plan.payload.baselines)
    allowed.insert(TRY(update::verify_skills_catalog(base::member_or_null(baseline.descriptor, "skills"))));
  for (const std::string& required : plan.profile.requiredSets)
    if (!allowed.contains(required)) TRY(verify_saved_skill_set(plan.profile_source, required));
  // Presence checks run for the target's catalog and every baseline catalog, not only for the sets
  // the conversations require.
  TRY(verify_present_skill_set(plan.profile_source, plan.verified.skills));
  for (const update_state::Baseline& baseline : plan.payload.baselines)
    TRY(verify_present_skill_set(plan.profile_source, base::member_or_null(baseline.descriptor, "skills")));
  return ok();
}

// An existing skill-store/active.json of the profile must at least name a
// release and a set; its bytes are kept for a restore.
Result<void> check_active_projection(const fs::path& profile_source) {
  const fs::path path = profile_source / layout::kActiveSetPath;
  if (!platform::entry_present(path)) return ok();
  const JsonValue active = TRY(update_state::read_json_file(path));
  const JsonValue* schema = active.find("schema");
  // The schema must be exactly the JSON value 1; a missing field or any other value gets the same
  // refusal.
  if (schema == nullptr || *schema != JsonValue(1)) return fail("Unknown skill projection");
  // Both names must be text fields holding SHA-256 hex; other members of the file are not
  // examined.
  for (std::string_view key : {"appReleaseId", "skillSetId"}) {
    const std::string_view value = TRY(base::require_string_field(active, key));
    TRY(base::require_sha256_hex(value));
  }
  return ok();
}

}  // namespace

// The payload is loaded and authorized before anything about the installation is read, so a bad
// payload refuses before pending work is looked at; the writer identity is checked before the
// pending-work refusal, and the profile source is chosen before the old state is proven.
Result<PreparePlan> plan_recovery_prepare(const update::UpdaterContext& context, const fs::path& payload_dir,
                                          bool legacy_present, const std::optional<fs::path>& executable,
                                          const update_state::InstallerWriter& writer) {
  const fs::path& install = context.installRoot;
  PreparePlan plan;
  plan.payload = TRY(load_installer_seed(payload_dir, context.dataRoot, context.trust));
  plan.verified = TRY(update::authorize_target(context, plan.payload.target));
  TRY(update_state::check_update_root_paths(layout::resources_folder(install),
                                            base::member_or_null(plan.verified.app, "files")));
  TRY(update_state::check_update_root_paths(layout::update_seed_folder(install), plan.payload.inventory));
  TRY(update::check_replay_watermark(install, plan.verified.catalog, plan.verified.catalogDigest));
  // A zero creation time or zero process id is refused as an identity, whichever of the two is
  // zero.
  if (writer.created == 0 || writer.pid == 0) return fail("Invalid installer writer identity");
  TRY(refuse_pending_work(install));
  plan.legacy_profile = legacy_present;
  plan.profile_source = TRY(choose_profile_source(context.dataRoot, legacy_present));
  plan.old = TRY(prove_old_state(context, plan.payload, plan.verified, legacy_present, executable));

  // The merged proofs replace the payload target's own list before they are verified into the map,
  // so both the second half and the conversation plan see the merged set.
  plan.payload.target.legacyProvenance = TRY(merged_proofs(context, plan));
  const update::ProofMap proofs =
      TRY(update::verify_historical_proofs(plan.payload.target.legacyProvenance, context.trust));
  const std::optional<LegacyExpectation> legacy = TRY(legacy_expectation(plan.old.previous));
  // The time is read once and stored in the plan, and the same value is handed to the conversation
  // plan, so both carry one timestamp.
  plan.at = TRY(update::unix_seconds());
  plan.profile = TRY(plan_conversation_migration(plan.profile_source, plan.verified, legacy, proofs, plan.at));
  // The skill set checks use the conversation plan's required sets, so they can only run after the
  // migration has been planned.
  TRY(check_profile_skill_sets(plan));
  TRY(check_active_projection(plan.profile_source));
  return plan;
}

}  // namespace velmora::update_recovery
