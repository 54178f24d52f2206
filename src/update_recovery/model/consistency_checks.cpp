/*
 * Re-reads the disk to confirm what a recovery intent recorded. It locates the profile folder by
 * directory identity and finds each backup by identity before checking it against the old binding
 * from verify_legacy_baselines. It also compares data-scope metadata snapshots with the bound
 * profile, decides from committed.json which side of the commit point the install is on, and
 * verifies the installed target part by part. Each check returns the first failure text it meets
 * through TRY.
 */
#include "update_recovery/model/consistency_checks.hpp"

#include <optional>
#include <span>
#include <string>

#include "base/encoding/base64.hpp"
#include "base/json/accessors.hpp"
#include "base/json/writer.hpp"
#include "platform/basics/host.hpp"
#include "platform/files/resolved_path.hpp"
#include "update_recovery/copy/verified_copy.hpp"
#include "update_recovery/files/bound_files.hpp"
#include "update_recovery/files/identity.hpp"
#include "update_recovery/model/committed_compare.hpp"
#include "update_recovery/model/installer_seed.hpp"
#include "update_recovery/model/legacy_baselines.hpp"
#include "update_recovery/model/recovery_model.hpp"
#include "update_state/files/bounded_read.hpp"
#include "update_state/files/file_digest.hpp"
#include "update_state/files/layout.hpp"
#include "update_state/files/limits.hpp"
#include "update_state/files/path_parts.hpp"
#include "update_state/files/reparse.hpp"
#include "update_state/inventory/parallel_checks.hpp"
#include "update_state/inventory/tree.hpp"
#include "update_state/records/state_files.hpp"

namespace velmora::update_recovery {

namespace fs = std::filesystem;
namespace layout = update_state::layout;
using base::JsonValue;
using base::member_or_null;
using update_state::RecoveryIntent;

namespace {

// Whether the folder at `path` is present and has the identity `expected`.
Result<bool> is_directory_with(const fs::path& path, const std::string& expected) {
  // An absent folder is simply false, not an error; an identity that cannot be read is the
  // identity call's failure.
  if (!platform::path_exists(path)) return false;
  return TRY(update_state::directory_identity(path)) == expected;
}

// The first of `places` that is present with the identity `expected`.
Result<std::optional<fs::path>> find_by_identity(std::initializer_list<fs::path> places, const std::string& expected) {
  for (const fs::path& place : places) {
    // An absent place is skipped and a present one with another identity is passed over; when
    // nothing matches the result is empty, not an error.
    if (!platform::path_exists(place)) continue;
    if (TRY(recovery_identity(place)) == expected) return std::optional<fs::path>(place);
  }
  return std::optional<fs::path>();
}

// Picks the check by the root's name: the resources folder against the old file inventory, and the
// executable against the old bootstrap hash within the executable limit. The distribution file is
// checked against the old distribution bytes, and any other name is read as an update-seed folder
// whose verified target must require the old bootstrap hash.
Result<void> verify_backup_content(const update::UpdaterContext& context, const std::string& name,
                                   const fs::path& backup, const OldBinding& old) {
  if (name == layout::kResourcesFolder) return update_state::verify_inventory_tree(backup, old.files);
  if (name == platform::kExecutableName) {
    const update_state::StreamDigest bytes =
        TRY(update_state::hash_bounded_file(backup, update_state::kExecutableLimit));
    if (bytes.sha256 != old.bootstrapHash) return fail("Old bootstrap backup mismatch");
    return ok();
  }
  if (name == layout::kDistributionFile)
    return update_state::verify_update_file(backup,
                                            file_entry_for_bytes(layout::kDistributionFile, old.distributionBytes));
  const InstallerSeed seed = TRY(load_installer_seed(backup, context.dataRoot, context.trust));
  const update::VerifiedTarget verified = TRY(update::verify_committed(seed.target, context.trust));
  // A seed whose app has no string requiredBootstrapHash fails the same way as one naming another
  // hash.
  const JsonValue* bootstrap = verified.app.find("requiredBootstrapHash");
  if (bootstrap == nullptr || !bootstrap->is_string() || bootstrap->as_string() != old.bootstrapHash)
    return fail("Old seed backup bootstrap mismatch");
  return ok();
}

// The parent identity a data-scope snapshot expects now; nothing when its
// parent must be absent. `exempt` is set when the comparison does not apply.
std::optional<std::string> expected_parent(const RecoveryIntent& intent,
                                           const update_state::MetadataSnapshot& snapshot) {
  // The migration receipt's parent is expected to carry the profile's recorded identity; other
  // snapshots map their recorded parent identity through skill_store_publication_identity with
  // this intent's publications.
  if (snapshot.path == layout::kLegacyMigrationReceiptFile) return intent.dataIdentity;
  return skill_store_publication_identity(snapshot.parentIdentity, intent.publications);
}

// Accepts a change only as this transaction's own receipt: the snapshot is the migration receipt
// with no bytes before, a file is there now, and its text equals the serialized receipt of the
// intent's plan. The bound entry's identity must also match the recorded receipt identity. A
// failed or empty identity lookup answers false.
bool is_own_receipt(const RecoveryIntent& intent, const update_state::MetadataSnapshot& snapshot,
                    const std::optional<std::string>& current, BoundRoot& profile) {
  if (snapshot.path != layout::kLegacyMigrationReceiptFile || snapshot.bytes || !current) return false;
  if (!intent.profile.receipt || !intent.receiptIdentity) return false;
  if (*current != base::write_json(*intent.profile.receipt)) return false;
  auto identity = bound_entry_identity(profile, snapshot.path);
  return identity && *identity && **identity == *intent.receiptIdentity;
}

// The installed program against the running one's hash, then the resources
// against `files`. The two are independent reads of the two largest parts of
// a release, so they are hashed side by side; when both are wrong the
// program's failure is the one reported, as if they had run in turn.
Result<void> verify_program_and_resources(const update::UpdaterContext& context, const JsonValue& files) {
  const fs::path& install = context.installRoot;
  // Index 0 hashes the installed executable and index 1 walks the resources tree; the span
  // argument is not used.
  return update_state::check_in_parallel(2, 2, [&](std::size_t index, std::span<char>) -> Result<void> {
    if (index == 1) return update_state::verify_inventory_tree(layout::resources_folder(install), files);
    const update_state::StreamDigest bootstrap =
        TRY(update_state::hash_bounded_file(install / platform::kExecutableName, update_state::kExecutableLimit));
    if (bootstrap.sha256 != context.bootstrapHash) return fail("Installed target bootstrap mismatch");
    return ok();
  });
}

}  // namespace

// Tries places in a fixed order: the legacy profile folder beside the data root when a legacy
// identity was recorded, then the data root. Only for a transaction that began with neither a
// legacy folder nor existing data does it try the new-data folder in the recovery data stage. A
// folder present with another identity is passed over.
Result<fs::path> locate_recovery_profile(const update::UpdaterContext& context, const RecoveryIntent& intent) {
  const std::optional<fs::path> parent = update_state::parent_of(context.dataRoot);
  if (!parent) return fail("No data parent");
  if (intent.legacyIdentity) {
    const fs::path legacy = *parent / layout::kLegacyProfileFolder;
    if (TRY(is_directory_with(legacy, *intent.legacyIdentity))) return legacy;
  }
  if (TRY(is_directory_with(context.dataRoot, intent.dataIdentity))) return context.dataRoot;
  if (!intent.legacyIdentity && !intent.dataBefore) {
    const fs::path fresh =
        TRY(recovery_data_stage_path(context.dataRoot, intent.workId)) / layout::kRecoveryNewDataFolder;
    if (TRY(update_state::directory_identity(fresh)) == intent.dataIdentity) return fresh;
  }
  return fail("Recovery profile identity changed");
}

Result<void> verify_recovery_backups(const update::UpdaterContext& context, const RecoveryIntent& intent) {
  // The target is authorized again before its backups are judged; an absent old binding is taken
  // as an installation that was empty before.
  const update::VerifiedTarget target = TRY(update::authorize_target(context, intent.target));
  const std::optional<OldBinding> old = TRY(verify_legacy_baselines(context, intent.previous, target));
  const fs::path workspace = TRY(recovery_workspace_path(context.installRoot, intent.workId));
  // Each backup is checked on its own (the program and the resources are
  // the two large reads), side by side; the failure reported is that of the
  // first backup in the record's order, as if they had been checked in turn.
  const auto check = [&](std::size_t index, std::span<char>) -> Result<void> {
    const update_state::RecoveryRoot& root = intent.roots[index];
    // A root without a backup is fine when there was no old installation, or when it is the
    // update-seed folder and no old seed was recorded; any other missing backup makes the record
    // incomplete.
    if (!root.backup) {
      if (!old || (root.name == layout::kUpdateSeedFolder && !intent.oldSeed)) return ok();
      return fail("Incomplete recovery backup");
    }
    // The workspace copy is looked for before the live place, where a restore has already moved it
    // back.
    const std::optional<fs::path> found = TRY(find_by_identity(
        {workspace / layout::kRecoveryBackupFolder / root.name, context.installRoot / root.name}, *root.backup));
    if (!found) return fail("Verified restore bytes changed identity");
    // A backup found while there is no old binding contradicts the record.
    if (!old) return fail("Empty installation has a backup");
    return verify_backup_content(context, root.name, *found, *old);
  };
  // One task per recorded root.
  return update_state::check_in_parallel(intent.roots.size(), intent.roots.size(), check);
}

Result<void> verify_user_metadata(const RecoveryIntent& intent, BoundRoot& profile) {
  for (const update_state::MetadataSnapshot& snapshot : intent.metadata) {
    // Only data-scope snapshots are checked here.
    if (snapshot.scope != "data") continue;
    std::optional<std::string> current_parent;
    {
      std::optional<platform::UniqueFd> parent = TRY(open_bound_parent(profile, snapshot.path));
      if (parent) current_parent = TRY(file_identity_text(*parent));
    }
    const std::optional<std::string> expected = expected_parent(intent, snapshot);
    // The active-set file may lack a parent both when it was snapshotted and now; only that case
    // skips the parent comparison.
    const bool exempt = snapshot.path == layout::kActiveSetPath && !snapshot.parentIdentity && !current_parent;
    // A parent present now must equal the expected identity, and with none present nothing may be
    // expected. For example, an expected identity with no parent found fails, and so does a parent
    // found where none is expected.
    if (!exempt && (current_parent ? (!expected || *expected != *current_parent) : expected.has_value()))
      return fail("Recovery user metadata parent identity changed");
    std::optional<std::string> before;
    // A snapshot without bytes records an absent file, so equal optionals cover both a file still
    // absent and one with unchanged bytes.
    if (snapshot.bytes) before = TRY(base::decode_canonical_base64(*snapshot.bytes));
    const std::optional<std::string> current = TRY(read_bound_metadata(profile, snapshot.path, kBoundMetadataLimit));
    if (before == current) continue;
    // The only change tolerated is the receipt this transaction published.
    if (!is_own_receipt(intent, snapshot, current, profile))
      return fail("User metadata changed outside this installer transaction");
  }
  return ok();
}

// The intent's target is compared first, so a match there wins even if the file also equals the
// previous state. An absent file counts as the previous state only when the intent had no previous
// committed record, and every other combination fails.
Result<bool> committed_is_recovery_target(const fs::path& install_root, const RecoveryIntent& intent) {
  const fs::path path = layout::updates_path(install_root, layout::kCommittedFile);
  std::optional<update_state::Committed> current;
  if (platform::path_exists(path)) current = TRY(update_state::read_committed(path));
  if (current && update_state::committed_json_equal(*current, intent.target)) return true;
  const update_state::Committed* previous = intent.previous.committed();
  if (previous != nullptr && current && update_state::committed_json_equal(*current, *previous)) return false;
  if (previous == nullptr && !current) return false;
  return fail("Committed authority is neither old nor installer target");
}

Result<update::VerifiedTarget> verify_installed_target(const update::UpdaterContext& context,
                                                       const RecoveryIntent& intent) {
  // Authorization comes first; the target it returns is handed back once every installed part
  // matches.
  update::VerifiedTarget target = TRY(update::authorize_target(context, intent.target));
  const fs::path& install = context.installRoot;
  const JsonValue* files = target.app.find("files");
  // A target app without "files" hands a null value to the inventory check.
  TRY(verify_program_and_resources(context, files != nullptr ? *files : JsonValue()));
  // member_or_null turns a missing distribution into null, so the string lookup below reports the
  // missing bytesBase64.
  const JsonValue distribution = member_or_null(target.app, "distribution");
  const std::string_view base64 = TRY(base::require_string_field(distribution, "bytesBase64"));
  const std::string bytes = TRY(base::decode_canonical_base64(base64));
  TRY(update_state::verify_update_file(layout::distribution_path(install),
                                       file_entry_for_bytes(layout::kDistributionFile, bytes)));
  const InstallerSeed seed =
      TRY(load_installer_seed(layout::update_seed_folder(install), context.dataRoot, context.trust));
  // The seed may differ from the intent's target in the rest of its receipt and in its proofs;
  // only the installer target must agree.
  if (!same_installer_target(seed.target, intent.target)) return fail("Installed target update-seed mismatch");
  return target;
}

}  // namespace velmora::update_recovery
