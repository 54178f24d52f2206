#pragma once
// Facts a recovery step re-establishes from the disk between its moves:
// where the profile folder is now, that the backups are still the recorded
// objects with the old bytes, that the user's metadata files are as the
// transaction found them, whether the commit point has passed, and that the
// install root holds exactly the signed target. All only read.

#include <filesystem>

#include "core/result.hpp"
#include "update/context/updater_context.hpp"
#include "update/verification/verified_target.hpp"
#include "update_recovery/files/bound_root.hpp"
#include "update_state/records/intent.hpp"

namespace velmora::update_recovery {

// The profile folder, found by its identity: the legacy folder, the data
// root, or the fresh new-data folder in the data stage. "No data parent",
// "Recovery profile identity changed", the identity texts.
Result<std::filesystem::path> locate_recovery_profile(const update::UpdaterContext& context,
                                                      const update_state::RecoveryIntent& intent);

// Every recorded backup is found by identity (in the workspace or, after a
// restore, in the live place) and holds the proven old bytes. "Incomplete
// recovery backup", "Verified restore bytes changed identity", "Empty
// installation has a backup", "Old bootstrap backup mismatch", "Old seed
// backup bootstrap mismatch", and the texts of the checks run.
Result<void> verify_recovery_backups(const update::UpdaterContext& context, const update_state::RecoveryIntent& intent);

// The data-scope metadata files below the bound profile folder equal their
// snapshots, apart from the receipt this transaction published. "Recovery
// user metadata parent identity changed", "User metadata changed outside
// this installer transaction".
Result<void> verify_user_metadata(const update_state::RecoveryIntent& intent, BoundRoot& profile);

// True when committed.json is the record's target, false when it is still
// the previous state. "Committed authority is neither old nor installer
// target".
Result<bool> committed_is_recovery_target(const std::filesystem::path& install_root,
                                          const update_state::RecoveryIntent& intent);

// The install root holds exactly the signed target: the running executable,
// the resources, the distribution and an update-seed of the same target.
// "Installed target bootstrap mismatch", "Missing string: bytesBase64",
// "Installed target update-seed mismatch", and the texts of the checks run.
Result<update::VerifiedTarget> verify_installed_target(const update::UpdaterContext& context,
                                                       const update_state::RecoveryIntent& intent);

}  // namespace velmora::update_recovery
