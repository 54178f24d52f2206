#pragma once
// Where things lie in an installation folder and in the per-user data
// directory. Every part of the program that builds one of these paths takes
// the name from here, so a writer and its reader can never disagree on a
// spelling.

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/basics/host.hpp"

namespace velmora::update_state::layout {

// ---- The installation folder ----------------------------------------------

inline constexpr std::string_view kExecutableFile = platform::kExecutableName;
inline constexpr std::string_view kResourcesFolder = "resources";
inline constexpr std::string_view kDistributionFile = "distribution.json";
inline constexpr std::string_view kUpdateSeedFolder = "update-seed";
inline constexpr std::string_view kUpdatesFolder = ".updates";
// The backend's entry script, the health script, the Node runtime and (on
// Linux) the job keeper's program, below the installation folder.
inline constexpr std::string_view kServerScriptPath = "resources/app/server.js";
// The entry script's own name, also looked for directly in a resource folder
// and in a development checkout.
inline constexpr std::string_view kServerScriptFile = "server.js";
inline constexpr std::string_view kHealthScriptPath = "resources/app/backend/update-health.js";
inline constexpr std::string_view kNodeRuntimePath = platform::kNodeRuntimePath;
#if !defined(_WIN32)
inline constexpr std::string_view kJobKeeperPath = platform::kJobKeeperPath;
#endif
// The skills that ship with a release, one sub-folder per skill id, below
// the installation folder.
inline constexpr std::string_view kSeedSkillsSourcePath = "resources/python/Lib/site-packages/pellomar/skills";

// Inside `.updates`.
inline constexpr std::string_view kOwnerLockFile = "owner.lock";
inline constexpr std::string_view kJournalFile = "journal.json";
inline constexpr std::string_view kCommittedFile = "committed.json";
inline constexpr std::string_view kHighestFile = "highest.json";
inline constexpr std::string_view kInstallerFile = "installer.json";
inline constexpr std::string_view kLastAttemptFile = "last-attempt.json";
inline constexpr std::string_view kLastHealthTimingsFile = "last-health-timings.json";
inline constexpr std::string_view kLastInstallerTimingsFile = "last-installer-timings.json";
inline constexpr std::string_view kNextFolder = "next";
inline constexpr std::string_view kTxFolder = "tx";
inline constexpr std::string_view kHealthFolder = "health";
inline constexpr std::string_view kAbandonedFolder = "abandoned";
inline constexpr std::string_view kFailedFolder = "failed";
inline constexpr std::string_view kInstallerRecoveryFolder = "installer-recovery";
// The legacy launcher, moved aside once the installer starts copying.
inline constexpr std::string_view kLegacyLauncherDisabledFile = "legacy-launcher.disabled";
// Inside `.updates/health`: the workspace of a schema-1 installer finalize is
// this prefix followed by "{pid}-{nanos}".
inline constexpr std::string_view kInstallerHealthPrefix = "installer-";
// Inside `.updates/tx`: the previous release's resources while an update
// replaces them.
inline constexpr std::string_view kPreviousReleaseFolder = "previous";

// Inside staged update material (`.updates/next`) and a health workspace.
inline constexpr std::string_view kPlanFile = "plan.json";
// The signed target a release carries, in staged update material and in the
// update seed alike: the envelope and the two descriptors it signs.
inline constexpr std::string_view kEnvelopeFile = "envelope.json";
inline constexpr std::string_view kAppDescriptorFile = "app.json";
inline constexpr std::string_view kSkillsDescriptorFile = "skills.json";
// Staged beside them when the release's seed skills differ from its skill set.
inline constexpr std::string_view kSeedSkillsDescriptorFile = "seed-skills.json";
// Beside them in the update seed (and an installer's payload) of a release
// that may replace the first published legacy installation: that
// installation's baseline and the seed skills its installer shipped.
inline constexpr std::string_view kLegacyBaselineFile = "legacy-baseline.json";
inline constexpr std::string_view kLegacySkillsFolder = "legacy-skills";
inline constexpr std::string_view kHealthExpectationFile = "expected.json";
// Beside them, the baselines of the further published legacy installers, one
// descriptor `<installer sha256>.json` and one skill folder each, and the
// files a release repairs in a legacy installation with their descriptor.
inline constexpr std::string_view kLegacyBaselinesFolder = "legacy-baselines";
// Inside it: one descriptor per installer, its sha256 followed by this suffix.
inline constexpr std::string_view kLegacyBaselineDescriptorSuffix = ".json";
inline constexpr std::string_view kLegacySkillSetsFolder = "legacy-skill-sets";
inline constexpr std::string_view kRepairFilesDescriptorFile = "repair-files.json";
inline constexpr std::string_view kRepairFilesFolder = "repair-files";

// ---- Beside the installation folder and the data directory ----------------
// The ownership lock of each lies in its parent folder, named "." + the
// folder's own name + this suffix (lock_file_beside).
inline constexpr std::string_view kInstallLockSuffix = ".installer.lock";
inline constexpr std::string_view kDataLockSuffix = ".desktop.lock";

// ---- The per-user data directory -------------------------------------------

// The data directory's own name inside the user's application data folder.
inline constexpr std::string_view kDataFolderName = "VelmoraAI";

inline constexpr std::string_view kBackendPortFile = "backend-port";
inline constexpr std::string_view kWindowStateFile = "window-state.json";
inline constexpr std::string_view kConversationsFile = "conversations.json";
inline constexpr std::string_view kLegacyMigrationReceiptFile = "legacy-skill-migration.json";
inline constexpr std::string_view kSkillStoreFolder = "skill-store";
// Inside the skill store.
inline constexpr std::string_view kSkillPackagesFolder = "packages";
inline constexpr std::string_view kSkillSetsFolder = "sets";
inline constexpr std::string_view kSkillStagingFolder = "staging";
inline constexpr std::string_view kSkillQuarantineFolder = "quarantine";
inline constexpr std::string_view kActiveSetFile = "active.json";
// Inside `sets`: each skill set's catalog, its id followed by this suffix
// (skill_set_file_name).
inline constexpr std::string_view kSkillSetFileSuffix = ".json";
// Inside each skill package: the file every skill must list.
inline constexpr std::string_view kSkillManifestFile = "SKILL.md";
// The staging slot (below `staging`) that a schema-1 installer finalize
// assembles skill packages in.
inline constexpr std::string_view kInstallerStagingSlot = "installer";
// The staging slot that a start copies the installation's own skills into
// (the first run, or a data directory that lost its skill store).
inline constexpr std::string_view kSeedStagingSlot = "seed";
// The active set below the data directory, as recovery records name it.
inline constexpr std::string_view kActiveSetPath = "skill-store/active.json";
// The profile folder of the legacy 0.5.4 release, beside the data directory.
inline constexpr std::string_view kLegacyProfileFolder = "local.zelko.gui";

// ---- An installation transaction's scratch folders ------------------------
// Inside its workspace (.updates/installer-recovery/<workId>).
inline constexpr std::string_view kRecoveryTargetSeedFolder = "target-seed";
inline constexpr std::string_view kRecoveryBackupFolder = "old";
inline constexpr std::string_view kRecoveryCandidateFolder = "candidate";
inline constexpr std::string_view kRecoveryRawFolder = "raw";
inline constexpr std::string_view kRecoveryFailedFolder = "failed";
// Its data stage lies beside the data directory: "." + data name + this
// infix + workId.
inline constexpr std::string_view kRecoveryDataStageInfix = ".installer-";
// Inside its data stage.
inline constexpr std::string_view kRecoveryNewDataFolder = "new-data";
inline constexpr std::string_view kRecoveryOriginalEmptyDataFolder = "original-empty-data";
inline constexpr std::string_view kRecoveryHealthFolder = "health";
inline constexpr std::string_view kRecoveryPublishFolder = "publish";
inline constexpr std::string_view kRecoveryReceiptFile = "receipt.json";
inline constexpr std::string_view kRecoveryAbortedFolder = "aborted";
inline constexpr std::string_view kRecoveryAbortedReceiptFile = "aborted-receipt.json";

// ---- Paths ------------------------------------------------------------------

inline std::filesystem::path updates_folder(const std::filesystem::path& install_root) {
  return install_root / kUpdatesFolder;
}
// A file or folder directly inside `.updates`: updates_path(root, kJournalFile).
inline std::filesystem::path updates_path(const std::filesystem::path& install_root, std::string_view name) {
  return updates_folder(install_root) / name;
}
inline std::filesystem::path resources_folder(const std::filesystem::path& install_root) {
  return install_root / kResourcesFolder;
}
inline std::filesystem::path distribution_path(const std::filesystem::path& install_root) {
  return install_root / kDistributionFile;
}
inline std::filesystem::path update_seed_folder(const std::filesystem::path& install_root) {
  return install_root / kUpdateSeedFolder;
}
inline std::filesystem::path seed_skills_source(const std::filesystem::path& install_root) {
  return install_root / kSeedSkillsSourcePath;
}
inline std::filesystem::path skill_store_folder(const std::filesystem::path& data_root) {
  return data_root / kSkillStoreFolder;
}
// A file or folder directly inside the skill store: skill_store_path(data, kSkillPackagesFolder).
inline std::filesystem::path skill_store_path(const std::filesystem::path& data_root, std::string_view name) {
  return skill_store_folder(data_root) / name;
}
// The file name of a skill set's catalog inside `sets`.
inline std::string skill_set_file_name(std::string_view skill_set_id) {
  return std::string(skill_set_id) + std::string(kSkillSetFileSuffix);
}
// The lock file of the folder `name` inside `parent`:
// lock_file_beside(parent, name, kDataLockSuffix).
inline std::filesystem::path lock_file_beside(const std::filesystem::path& parent, std::string_view name,
                                              std::string_view suffix) {
  return parent / ("." + std::string(name) + std::string(suffix));
}
inline std::filesystem::path legacy_profile_folder(const std::filesystem::path& data_root) {
  return data_root.parent_path() / kLegacyProfileFolder;
}

}  // namespace velmora::update_state::layout
