#pragma once
// The scratch folders an installation's prepare creates and fills: the
// recovery workspace below .updates/installer-recovery (verified copies of
// the payload seed and of the old installation, and the placeholders that
// copying will swap in) and the data stage beside the data directory. They
// are created fresh for every transaction and never removed by prepare.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "update/context/updater_context.hpp"
#include "update_recovery/copy/sealed_backup.hpp"
#include "update_recovery/model/prepare_plan.hpp"
#include "update_state/files/pinned_directories.hpp"
#include "update_state/records/recovery_records.hpp"

namespace velmora::update_recovery {

// A new transaction id: SHA-256 of "{appReleaseId}:{nanoseconds since
// 1970}:{process id}" ("second time provided was later than self" for a
// clock before 1970).
Result<std::string> new_recovery_work_id(std::string_view app_release_id);

// The snapshots of the four metadata files this transaction may change, in
// write-set order: .updates files of the installation, data files of the
// profile source.
Result<std::vector<update_state::MetadataSnapshot>> snapshot_recovery_metadata(
    const std::filesystem::path& install_root, const std::filesystem::path& profile_source);

// The workspace, created new (the install root too when it is missing),
// and held open with every existing ancestor until this is dropped.
struct RecoveryWorkspace {
  std::filesystem::path path;
  std::string identity;
  std::vector<update_state::HeldDirectory> held;
};

Result<RecoveryWorkspace> create_recovery_workspace(const std::filesystem::path& install_root,
                                                    std::string_view work_id);

// The data stage and the profile's identities as the intent records them.
struct RecoveryDataStage {
  std::filesystem::path path;
  std::optional<std::string> dataBefore;
  std::string dataIdentity;
  std::optional<std::string> legacyIdentity;
};

// Creates the stage (its parent must exist) and, without a legacy profile
// and without a data root, the fresh profile folder new-data in it.
Result<RecoveryDataStage> create_recovery_data_stage(const std::filesystem::path& data_root, std::string_view work_id,
                                                     const PreparePlan& plan);

// The verified copies: the payload seed into target-seed, then the old
// installation and the old update-seed below old/. Reports each finished
// copy at its crash point.
Result<void> copy_recovery_backups(const update::UpdaterContext& context, const std::filesystem::path& payload_dir,
                                   const PreparePlan& plan, const std::filesystem::path& workspace,
                                   std::string_view work_id);

// The four placeholders below candidate/ and the identities of each live
// entry, placeholder and backup, in write-set order.
Result<std::vector<update_state::RecoveryRoot>> create_recovery_candidates(const std::filesystem::path& install_root,
                                                                           const std::filesystem::path& workspace);

// Proves every copy once more and keeps it sealed until the result is dropped.
Result<std::vector<SealedBackup>> seal_recovery_backups(const update::UpdaterContext& context, const PreparePlan& plan,
                                                        const std::filesystem::path& workspace);

}  // namespace velmora::update_recovery
