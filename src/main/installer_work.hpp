#pragma once
// The installer work the updater's reconciliation is handed: the installer
// helper's and the installer recovery's own operations, which the updater
// cannot name itself because both build on it.

#include "update/reconcile/reconcile.hpp"

namespace velmora::main {

// For every reconciliation the desktop runs: at start-up and after each
// backend-requested update.
update::InstallerWork installer_work();

}  // namespace velmora::main
