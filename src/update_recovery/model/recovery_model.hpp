#pragma once
// The shape of a recovery transaction: its phases, the four install entries
// and four metadata files it may change (in their fixed order), where its
// workspace and data stage lie, and the small list helpers its steps share.
// Nothing here touches the file system.

#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "core/result.hpp"
#include "platform/basics/host.hpp"
#include "update/verification/verified_target.hpp"
#include "update_state/files/layout.hpp"
#include "update_state/records/recovery_records.hpp"

namespace velmora::update_recovery {

inline constexpr std::array<std::string_view, 6> kRecoveryPhases = {"prepared",  "copying",   "publishing",
                                                                    "committed", "restoring", "restored"};

bool is_recovery_phase(std::string_view phase);

// The recovery write set: the install entries, in record order (the
// executable under its name on this host).
inline constexpr std::array<std::string_view, 4> kRecoveryRootNames = {
    update_state::layout::kResourcesFolder, update_state::layout::kExecutableFile,
    update_state::layout::kDistributionFile, update_state::layout::kUpdateSeedFolder};

// The metadata write set: (scope, path) pairs, in record order. "install"
// paths lie in <install>/.updates, "data" paths in the profile folder.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kMetadataWriteSet = {{
    {"install", update_state::layout::kCommittedFile},
    {"install", update_state::layout::kLastHealthTimingsFile},
    {"data", update_state::layout::kLegacyMigrationReceiptFile},
    {"data", update_state::layout::kActiveSetPath},
}};

// The transaction record's place: <install>/.updates/installer.json.
std::filesystem::path recovery_intent_path(const std::filesystem::path& install_root);

// <install>/.updates/installer-recovery/<workId>; "Invalid SHA256" unless
// the id is 64 lowercase hex digits.
Result<std::filesystem::path> recovery_workspace_path(const std::filesystem::path& install_root,
                                                      std::string_view work_id);

// <data parent>/.<data name>.installer-<workId>. Texts: "Invalid SHA256",
// "No recovery data parent", "Non-Unicode profile name".
Result<std::filesystem::path> recovery_data_stage_path(const std::filesystem::path& data_root,
                                                       std::string_view work_id);

// The receipt a target of this transaction must carry:
// {"installedAt": at, "transactionId": workId, "type": "installer"}.
base::JsonValue expected_installer_receipt(std::string_view work_id, std::uint64_t at);

// The first root named `name`.
const update_state::RecoveryRoot* find_recovery_root(std::span<const update_state::RecoveryRoot> roots,
                                                     std::string_view name);

// Whether the names differ from the write set, compared pairwise up to the
// shorter list (callers check the count of four first).
bool recovery_roots_mismatch(std::span<const update_state::RecoveryRoot> roots);
bool metadata_write_set_mismatch(std::span<const update_state::MetadataSnapshot> metadata);

// The target's skills catalog, then the "skills" of each baseline's
// descriptor (null when it has none).
std::vector<base::JsonValue> signed_skill_catalogs(const update::VerifiedTarget& target,
                                                   std::span<const update_state::Baseline> baselines);

// The identity the data root's skill-store folder must have: the recorded
// one when given, else that of a publication of the whole "skill-store".
std::optional<std::string> skill_store_publication_identity(const std::optional<std::string>& identity,
                                                            std::span<const update_state::Publication> publications);

}  // namespace velmora::update_recovery
