#pragma once
// What a desktop start does with a schema-1 installer intent it finds in
// .updates/installer.json: an installation that reached its commit point is
// completed, one still "prepared" is discarded, and any other is refused.

#include "core/result.hpp"
#include "update/context/updater_context.hpp"

namespace velmora::update_installer {

// Reads the intent (read_installer_intent). When committed.json is the
// intent's target, the installation must hold exactly that target (the
// running executable, resources, the skill packages); distribution.json is
// then rewritten from the signed descriptor, active.json written, and the
// intent removed. Otherwise a "prepared" intent is discarded and any other
// fails with "Installer repair required: run the same signed installer
// again". Further texts: "Missing string: bytesBase64", the system's text
// of the removal, and those of the checks run. Nothing is undone on failure.
Result<void> finish_installer_intent(const update::UpdaterContext& context);

}  // namespace velmora::update_installer
