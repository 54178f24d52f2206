#pragma once
// Named points of an installation's prepare step, where the crash tests stop
// the process. Everything before the last point only adds scratch folders
// and copies beside the live installation, so a stop at any of them must
// leave the installation, the data directory and the legacy profile as they
// were. In test builds each point reports to the platform layer's hook
// observer with the transaction's work id as its detail; a release build
// compiles them away.

#include <array>
#include <string_view>

#include "platform/basics/test_hooks.hpp"

namespace velmora::update_recovery {

inline constexpr std::string_view kPrepareWorkspaceCreated =
    "recovery.prepare-workspace-created";  // the empty workspace exists
inline constexpr std::string_view kPrepareDataStageCreated =
    "recovery.prepare-data-stage-created";  // the data stage (and new-data) exist
inline constexpr std::string_view kPrepareTargetSeedCopied =
    "recovery.prepare-target-seed-copied";  // the payload's verified copy
inline constexpr std::string_view kPrepareOldInstallationCopied =
    "recovery.prepare-old-installation-copied";  // only with an old installation
inline constexpr std::string_view kPrepareOldSeedCopied =
    "recovery.prepare-old-seed-copied";  // only with a live update-seed
inline constexpr std::string_view kPrepareCandidatesCreated =
    "recovery.prepare-candidates-created";                                                    // the four placeholders
inline constexpr std::string_view kPrepareBackupsSealed = "recovery.prepare-backups-sealed";  // the final proof passed
inline constexpr std::string_view kPrepareWatermarkAccepted =
    "recovery.prepare-watermark-accepted";  // highest.json names the target
inline constexpr std::string_view kPrepareIntentWritten =
    "recovery.prepare-intent-written";  // installer.json is "prepared"

// Every point, in the order a prepare that upgrades an installation with an
// update-seed reaches them. A fresh installation skips the two backup points.
inline constexpr std::array<std::string_view, 9> kPrepareFaultPoints = {
    kPrepareWorkspaceCreated,      kPrepareDataStageCreated,  kPrepareTargetSeedCopied,
    kPrepareOldInstallationCopied, kPrepareOldSeedCopied,     kPrepareCandidatesCreated,
    kPrepareBackupsSealed,         kPrepareWatermarkAccepted, kPrepareIntentWritten,
};

}  // namespace velmora::update_recovery

#if VELMORA_TEST_HOOKS
#define VELMORA_PREPARE_POINT(name, work_id) VELMORA_HOOK((name), (work_id))
#else
#define VELMORA_PREPARE_POINT(name, work_id) ((void)(work_id))
#endif
