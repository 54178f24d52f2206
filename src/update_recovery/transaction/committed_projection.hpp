#pragma once
// The roll-forward of a recovery transaction whose target is committed: the
// committed target projected into the data directory (the publications
// proven still in place, the migration receipt, skill-store/active.json),
// the record marked "committed" and then removed, which ends the
// transaction. Whoever finds the commit point passed runs it: a desktop
// start, a repeated finalize, a restore. Each step accepts its own earlier
// effect, so an interrupted projection can simply run again.

#include "core/result.hpp"
#include "update/context/updater_context.hpp"
#include "update_state/records/intent.hpp"

namespace velmora::update_recovery {

// Projects `intent` (as read_recovery_intent gave it). The installation
// root, the workspace and the data root are held by their recorded
// identities throughout, and the skill store once it is written to. Texts
// of its own: "Target is not committed", "Committed data directory identity
// changed", "Committed projection conflicts with owned store publication",
// "Invalid owned store manifest", "Committed migration receipt conflict",
// "Committed skill-store identity is missing"; the rest pass through.
// What was written before a failure stays.
Result<void> complete_committed_recovery(const update::UpdaterContext& context, update_state::RecoveryIntent intent);

// The same for the record in installer.json, read with read_recovery_intent.
Result<void> complete_committed_recovery(const update::UpdaterContext& context);

}  // namespace velmora::update_recovery
