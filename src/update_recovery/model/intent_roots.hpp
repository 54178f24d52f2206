#pragma once
// The roots a recovery record names, bound and held for a whole step: the
// installation folder, the recovery workspace, the data stage when the step
// works in it, and the data directory.

#include <optional>

#include "core/result.hpp"
#include "update/context/updater_context.hpp"
#include "update_recovery/files/bound_root.hpp"
#include "update_state/records/intent.hpp"

namespace velmora::update_recovery {

struct IntentRoots {
  BoundRoot install;
  BoundRoot workspace;
  std::optional<BoundRoot> stage;  // bound only when asked for
  BoundRoot data;
};

enum class DataStage { skip, bind };

// Binds the roots in the order above, each to the identity the record holds
// for it; the first failure is returned (bind_root's and the workspace's and
// data stage's path texts).
Result<IntentRoots> bind_intent_roots(const update::UpdaterContext& context, const update_state::RecoveryIntent& intent,
                                      DataStage stage);

}  // namespace velmora::update_recovery
