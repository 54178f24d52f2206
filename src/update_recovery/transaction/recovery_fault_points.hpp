#pragma once
// Named points of the installation transaction where the crash tests stop
// the process: after each durable change of copying, finalize, the skill-set
// publication, the commit projection and restore. In test builds each point
// reports to the platform layer's hook observer; a point reached once per
// entry carries the entry's name (or the publication's path) as detail, the
// others the transaction's id. A release build compiles them away.

#include <array>
#include <string_view>

#include "platform/basics/test_hooks.hpp"

namespace velmora::update_recovery {

// Copying, in the order a successful copying reaches them.
inline constexpr std::array<std::string_view, 5> kCopyingFaultPoints = {
    "recovery.copying-phase-written",     "recovery.copying-raw-created",
    "recovery.copying-entry-moved-aside",  // per live entry that existed
    "recovery.copying-candidate-placed",   // per entry
    "recovery.copying-profile-moved",      // per profile move; detail the destination's name
};

// The frontier recorded before the first move into the data directory.
inline constexpr std::array<std::string_view, 1> kPublicationFaultPoints = {
    "recovery.publication-frontier-recorded",
};

// Finalize up to and including the commit point.
inline constexpr std::array<std::string_view, 7> kFinalizeFaultPoints = {
    "recovery.finalize-health-created",    "recovery.finalize-health-passed", "recovery.finalize-publications-staged",
    "recovery.finalize-publication-moved",  // per publication
    "recovery.finalize-receipt-recorded",  "recovery.finalize-receipt-moved", "recovery.finalize-committed",
};

// The commit projection that ends a committed transaction.
inline constexpr std::array<std::string_view, 3> kProjectionFaultPoints = {
    "recovery.projection-receipt-written",
    "recovery.projection-active-written",
    "recovery.projection-phase-written",
};

// Restore, in the order a restore of a transaction stopped after its
// publications reaches them.
inline constexpr std::array<std::string_view, 9> kRestoreFaultPoints = {
    "recovery.restore-phase-written",
    "recovery.restore-publication-taken-back",  // per publication
    "recovery.restore-receipt-taken-back",
    "recovery.restore-metadata-restored",  // per install metadata file
    "recovery.restore-profile-moved",      // per profile move; detail the destination's name
    "recovery.restore-live-taken-out",     // per entry
    "recovery.restore-backup-moved-in",    // per entry with a backup
    "recovery.restore-phase-restored",         "recovery.restore-record-removed",
};

}  // namespace velmora::update_recovery

#if VELMORA_TEST_HOOKS
#define VELMORA_RECOVERY_POINT(name, detail) VELMORA_HOOK((name), (detail))
#else
#define VELMORA_RECOVERY_POINT(name, detail) ((void)(detail))
#endif
