/*
 * Pure helpers for the recovery transaction's model: builders for the record, workspace and data
 * stage paths, the receipt a target of the transaction must carry, and pairwise checks of recorded
 * roots and metadata against the fixed write sets. The path builders reject a work id that is not
 * a SHA-256 hex digest before joining it onto a path. The comparison helpers look only at names
 * and order and leave the count check to their callers.
 */
#include "update_recovery/model/recovery_model.hpp"

#include <algorithm>

#include "base/json/accessors.hpp"
#include "base/text/utf8.hpp"
#include "update_state/files/layout.hpp"
#include "update_state/files/path_parts.hpp"

namespace velmora::update_recovery {

namespace fs = std::filesystem;
namespace layout = update_state::layout;
using base::JsonObject;
using base::JsonValue;

bool is_recovery_phase(std::string_view phase) {
  return std::ranges::find(kRecoveryPhases, phase) != kRecoveryPhases.end();
}

fs::path recovery_intent_path(const fs::path& install_root) {
  return layout::updates_path(install_root, layout::kInstallerFile);
}

Result<fs::path> recovery_workspace_path(const fs::path& install_root, std::string_view work_id) {
  // The id is checked first because it becomes a path component of its own below
  // installer-recovery.
  TRY(base::require_sha256_hex(work_id));
  return layout::updates_path(install_root, layout::kInstallerRecoveryFolder) / work_id;
}

Result<fs::path> recovery_data_stage_path(const fs::path& data_root, std::string_view work_id) {
  TRY(base::require_sha256_hex(work_id));
  // The stage lies beside the data root, not inside it: for data root /home/u/profile and id h it
  // is /home/u/.profile<infix>h, so the root needs a parent and a file name.
  const std::optional<fs::path> parent = update_state::parent_of(data_root);
  if (!parent) return fail("No recovery data parent");
  const std::optional<std::string> name = update_state::file_name_of(data_root);
  // The name is spliced into a new file name, so it must be valid UTF-8.
  if (!name || !base::is_valid_utf8(*name)) return fail("Non-Unicode profile name");
  return *parent / ("." + *name + std::string(layout::kRecoveryDataStageInfix) + std::string(work_id));
}

JsonValue expected_installer_receipt(std::string_view work_id, std::uint64_t at) {
  return JsonValue(JsonObject{{"installedAt", JsonValue(at)},
                              {"transactionId", JsonValue(std::string(work_id))},
                              {"type", JsonValue("installer")}});
}

const update_state::RecoveryRoot* find_recovery_root(std::span<const update_state::RecoveryRoot> roots,
                                                     std::string_view name) {
  for (const update_state::RecoveryRoot& root : roots)
    if (root.name == name) return &root;
  return nullptr;
}

bool recovery_roots_mismatch(std::span<const update_state::RecoveryRoot> roots) {
  // Comparison stops at the shorter list, so three correctly named roots pass here; the count of
  // four must be checked by the caller.
  for (std::size_t i = 0; i < std::min(roots.size(), kRecoveryRootNames.size()); ++i)
    if (roots[i].name != kRecoveryRootNames[i]) return true;
  return false;
}

bool metadata_write_set_mismatch(std::span<const update_state::MetadataSnapshot> metadata) {
  for (std::size_t i = 0; i < std::min(metadata.size(), kMetadataWriteSet.size()); ++i)
    if (metadata[i].scope != kMetadataWriteSet[i].first || metadata[i].path != kMetadataWriteSet[i].second) return true;
  return false;
}

std::vector<JsonValue> signed_skill_catalogs(const update::VerifiedTarget& target,
                                             std::span<const update_state::Baseline> baselines) {
  // The target's catalog is always element 0. A baseline without "skills" still adds a null, which
  // keeps elements 1 onward aligned one-to-one with `baselines`.
  std::vector<JsonValue> catalogs{target.skills};
  for (const update_state::Baseline& baseline : baselines) {
    const JsonValue* skills = baseline.descriptor.find("skills");
    catalogs.push_back(skills != nullptr ? *skills : JsonValue());
  }
  return catalogs;
}

std::optional<std::string> skill_store_publication_identity(const std::optional<std::string>& identity,
                                                            std::span<const update_state::Publication> publications) {
  // A recorded identity wins even when a store publication exists; otherwise the first publication
  // whose path is the whole skill-store folder supplies it.
  if (identity) return identity;
  for (const update_state::Publication& publication : publications)
    if (publication.path == layout::kSkillStoreFolder) return publication.identity;
  return std::nullopt;
}

}  // namespace velmora::update_recovery
