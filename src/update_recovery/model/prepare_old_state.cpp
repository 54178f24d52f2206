// What an installation holds before it is replaced. The kind follows from
// the live installation alone: a committed.json makes it "committed"; else
// a live executable must be exactly one published legacy baseline; else it
// is empty, and then no installation bytes may lie there at all.
//
// An entry counts as there when anything stands at its path, a link too,
// even a dangling one: a link where an installation entry or a state file
// belongs is refused when it is read, never taken for a missing entry (which
// would make a broken installation look empty, or leave a place that the
// copying step could not fill).

#include <string>

#include "base/json/accessors.hpp"
#include "platform/files/files.hpp"
#include "update/skill_store/skill_store.hpp"
#include "update_recovery/copy/verified_copy.hpp"
#include "update_recovery/model/prepare_plan.hpp"
#include "update_state/files/bounded_read.hpp"
#include "update_state/files/file_digest.hpp"
#include "update_state/files/layout.hpp"
#include "update_state/files/limits.hpp"
#include "update_state/inventory/tree.hpp"
#include "update_state/records/state_files.hpp"

namespace velmora::update_recovery {

namespace fs = std::filesystem;
namespace layout = update_state::layout;
using base::JsonValue;
using update_state::Previous;

namespace {

// Largest sequence a catalog or watermark may carry (2^53 - 1).
constexpr std::uint64_t kMaxSequence = 9'007'199'254'740'991;

fs::path executable_of(const fs::path& install_root) { return install_root / layout::kExecutableFile; }

// The old committed catalog must be covered by the accepted watermark: a
// committed state nobody accepted through highest.json is not proven.
Result<void> check_committed_watermark(const fs::path& install_root, const update::VerifiedTarget& old) {
  const JsonValue watermark =
      TRY(update_state::read_json_file(layout::updates_path(install_root, layout::kHighestFile)));
  const std::uint64_t accepted = TRY(base::require_u64_field(watermark, "sequence", kMaxSequence, false));
  const std::uint64_t sequence = TRY(base::require_u64_field(old.catalog, "sequence", kMaxSequence, false));
  const JsonValue* digest = watermark.find("digest");
  if (accepted < sequence ||
      (accepted == sequence && (digest == nullptr || !digest->is_string() || digest->as_string() != old.catalogDigest)))
    return fail("Old committed has no accepted watermark provenance");
  return ok();
}

Result<Previous> committed_previous(const update::UpdaterContext& context, bool legacy_present) {
  if (legacy_present) return fail("Committed profile cannot be replaced by a legacy directory");
  update_state::Committed old =
      TRY(update_state::read_committed(layout::updates_path(context.installRoot, layout::kCommittedFile)));
  const update::VerifiedTarget verified = TRY(update::verify_committed(old, context.trust));
  TRY(check_committed_watermark(context.installRoot, verified));
  return Previous{std::move(old)};
}

// The one seed baseline whose bootstrap and resources the live installation
// holds; a baseline that does not match is skipped without its text.
Result<Previous> legacy_previous(const update::UpdaterContext& context, const InstallerSeed& payload,
                                 const update::VerifiedTarget& verified) {
  std::optional<update_state::Baseline> match;
  int matches = 0;
  for (const update_state::Baseline& baseline : payload.baselines) {
    const std::optional<OldBinding> binding = TRY(verify_legacy_baselines(context, Previous{baseline}, verified));
    if (!binding) return fail("Missing old proof");
    const JsonValue& bootstrap = base::member_or_null(baseline.descriptor, "bootstrap");
    if (!update_state::verify_update_file(executable_of(context.installRoot), bootstrap)) continue;
    if (!plan_resources_copy(context.installRoot, payload.repairSource, *binding)) continue;
    ++matches;
    match = baseline;
  }
  if (matches != 1) return fail("Installed payload does not identify one complete signed legacy baseline");
  return Previous{std::move(*match)};
}

Result<Previous> previous_state(const update::UpdaterContext& context, const InstallerSeed& payload,
                                const update::VerifiedTarget& verified, bool legacy_present) {
  if (platform::entry_present(layout::updates_path(context.installRoot, layout::kCommittedFile)))
    return committed_previous(context, legacy_present);
  if (!platform::entry_present(executable_of(context.installRoot))) return Previous{};
  return legacy_previous(context, payload, verified);
}

// The live installation holds the proven old bytes: the executable (or,
// when it is gone, the running one has the old hash), distribution.json
// when present, and the old skill packages of a committed state.
Result<void> check_live_installation(const update::UpdaterContext& context, const std::optional<fs::path>& executable,
                                     ProvenOldState& old) {
  const fs::path& install = context.installRoot;
  if (!old.binding) {
    for (std::string_view name : {layout::kResourcesFolder, layout::kDistributionFile, layout::kUpdateSeedFolder})
      if (platform::entry_present(install / name)) return fail("Unowned installation bytes require explicit repair");
    return ok();
  }
  if (platform::entry_present(executable_of(install)))
    old.bootstrap_source = executable_of(install);
  else if (executable)
    old.bootstrap_source = *executable;
  else
    return fail("Trusted old bootstrap repair source unavailable");
  const update_state::StreamDigest bootstrap =
      TRY(update_state::hash_bounded_file(*old.bootstrap_source, update_state::kExecutableLimit));
  if (bootstrap.sha256 != old.binding->bootstrapHash) return fail("Old bootstrap hash mismatch");
  old.bootstrap_entry = file_entry_for_digest(layout::kExecutableFile, bootstrap);
  if (platform::entry_present(layout::distribution_path(install)))
    TRY(update_state::verify_update_file(
        layout::distribution_path(install),
        file_entry_for_bytes(layout::kDistributionFile, old.binding->distributionBytes)));
  if (old.previous.committed() != nullptr) TRY(update::verify_skill_packages(context.dataRoot, old.binding->skills));
  return ok();
}

// A live update-seed must be a signed seed of the proven old bootstrap.
Result<void> load_old_seed(const update::UpdaterContext& context, ProvenOldState& old) {
  const fs::path live = layout::update_seed_folder(context.installRoot);
  if (!platform::entry_present(live)) return ok();
  InstallerSeed seed = TRY(load_installer_seed(live, context.dataRoot, context.trust));
  const update::VerifiedTarget verified = TRY(update::verify_committed(seed.target, context.trust));
  if (!old.binding || bootstrap_hash_differs(verified.app, old.binding->bootstrapHash))
    return fail("Old seed has another bootstrap");
  old.old_seed = std::move(seed);
  return ok();
}

}  // namespace

bool bootstrap_hash_differs(const JsonValue& app, std::string_view hash) {
  const JsonValue* required = app.find("requiredBootstrapHash");
  return required == nullptr || !required->is_string() || required->as_string() != hash;
}

Result<std::vector<CopyJob>> plan_resources_copy(const fs::path& root, const std::optional<fs::path>& repair,
                                                 const OldBinding& binding) {
  CopyPlan plan = TRY(plan_trusted_copy(layout::resources_folder(root), binding.files, repair));
  return std::move(plan.jobs);
}

Result<ProvenOldState> prove_old_state(const update::UpdaterContext& context, const InstallerSeed& payload,
                                       const update::VerifiedTarget& verified, bool legacy_present,
                                       const std::optional<fs::path>& executable) {
  ProvenOldState old;
  old.previous = TRY(previous_state(context, payload, verified, legacy_present));
  old.binding = TRY(verify_legacy_baselines(context, old.previous, verified));
  if (old.binding) old.resources = TRY(plan_resources_copy(context.installRoot, payload.repairSource, *old.binding));
  TRY(check_live_installation(context, executable, old));
  TRY(load_old_seed(context, old));
  return old;
}

}  // namespace velmora::update_recovery
