#pragma once
// Bringing an installation's update state back to one consistent committed
// state before any backend runs.

#include "core/result.hpp"
#include "update/trust/updater_context.hpp"

namespace velmora::update {

// Runs at every desktop start (before the backend starts) and after every
// update attempt. An error means the installation needs repair: the shell
// shows the text and starts no backend.
Result<void> reconcile_update_state(const UpdaterContext& context);

}  // namespace velmora::update
