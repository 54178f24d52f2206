#pragma once
// The check of the installation's committed state that a desktop-mode open
// runs before it hands the context out.

#include <functional>

#include "core/result.hpp"
#include "update/trust/updater_context.hpp"

namespace velmora::update {

// Called only when .updates/committed.json exists; its error text fails the
// open.
using CommittedStateCheck = std::function<Result<void>(const UpdaterContext&)>;

// The installation's committed state, read and authorized from its own bytes
// (signature, descriptors, skills, compatibility, this data directory and
// this executable); the record itself is not needed at an open.
Result<void> check_committed_state(const UpdaterContext& context);

}  // namespace velmora::update
