#pragma once
// Bringing an installation's update state back to one consistent committed
// state before any backend runs.

#include <functional>

#include "core/result.hpp"
#include "update/context/updater_context.hpp"

namespace velmora::update {

// Installer work left in .updates/installer.json belongs to the installer
// helper (a schema-1 intent) and to the installer recovery (a schema-2
// recovery intent), which both build on the updater. The caller that links
// them hands their operations in; every member must be set.
struct InstallerWork {
  // Whether installer.json holds a recovery intent; false also when it is
  // absent or holds a schema-1 intent.
  std::function<Result<bool>(const UpdaterContext&)> isRecovery;
  // Completes a schema-1 intent whose target is committed, discards one
  // still "prepared", and refuses any other.
  std::function<Result<void>(const UpdaterContext&)> finishIntent;
  // Rolls a recovery intent whose target is committed forward into the data
  // directory and removes it; refuses one whose target is not committed.
  std::function<Result<void>(const UpdaterContext&)> finishRecovery;
};

// Runs at every desktop start (before the backend starts) and after every
// update attempt, in this order: installer work, a pending journal, the
// first-run seed when there is no committed.json, then the committed
// state's watermark form, the conversation index, a lost skill store
// rebuilt from the seed set, the installed packages, active.json and a
// stale .updates/next moved aside. Stops at the first failure and undoes
// nothing; the next pass starts again from what is on disk. An error means
// the installation needs repair: the shell shows the text and starts no
// backend. Texts of its own: "Invalid number: sequence", "Missing string:
// digest", "Invalid SHA256" (highest.json), "Invalid conversations index",
// "Non-Unicode data root" (first run); the rest pass through.
Result<void> reconcile_update_state(const UpdaterContext& context, const InstallerWork& installer);

}  // namespace velmora::update
