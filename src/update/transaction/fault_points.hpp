#pragma once
// Named points between the journal write and the end of the cleanup, where
// the crash tests stop the process. In test builds each point reports to the
// platform layer's hook observer with the transaction id as its detail; a
// release build compiles them away.

#include <array>
#include <string_view>

#include "platform/basics/test_hooks.hpp"

namespace velmora::update {

// Every point, in the order an update that commits and cleans up reaches them.
inline constexpr std::array<std::string_view, 18> kCommitFaultPoints = {
    "transaction.journal-written",
    "transaction.packages-installed",
    "transaction.previous-created",
    "transaction.resources-moved-aside",
    "transaction.resources-swapped",
    "transaction.journal-probing",
    "transaction.distribution-written",
    "transaction.expectation-written",
    "transaction.health-passed",
    "transaction.verified-again",
    "transaction.committed",
    "transaction.active-set-written",
    "transaction.cleanup-previous-removed",
    "transaction.cleanup-next-removed",
    "transaction.cleanup-staging-removed",
    "transaction.cleanup-health-removed",
    "transaction.cleanup-journal-removed",
    "transaction.last-attempt-written",
};

// Points inside a roll-back, where a crash leaves a half-finished recovery.
inline constexpr std::array<std::string_view, 4> kRollbackFaultPoints = {
    "transaction.rollback-failed-moved",
    "transaction.rollback-backup-restored",
    "transaction.rollback-distribution-written",
    "transaction.rollback-active-set-written",
};

}  // namespace velmora::update

#if VELMORA_TEST_HOOKS
#define VELMORA_TRANSACTION_POINT(name, tx_id) VELMORA_HOOK((name), (tx_id))
#else
#define VELMORA_TRANSACTION_POINT(name, tx_id) ((void)(tx_id))
#endif
