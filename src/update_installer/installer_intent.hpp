#pragma once
// The schema-1 installer intent in .updates/installer.json: an installation
// the helper carries out without the crash-safe recovery transaction. It is
// written "prepared", advanced to "copying" when the setup program copies
// files, and removed after the commit, or discarded while still "prepared".

#include <filesystem>

#include "core/result.hpp"
#include "update/context/updater_context.hpp"
#include "update_state/records/intent.hpp"

namespace velmora::update_installer {

// <install>/.updates/installer.json
std::filesystem::path installer_intent_path(const update::UpdaterContext& context);

// The intent, accepted only while it still applies: schema 1 in phase
// "prepared" or "copying" ("Unknown installer intent; repair required"),
// both roots still the folders it was prepared for ("Installer directory
// identity changed; repair required"), and its target still authorized for
// this installation (data root, signatures, bootstrap). Reads only.
Result<update_state::Intent> read_installer_intent(const update::UpdaterContext& context);

// The "copying" command of a schema-1 installation: checks that a pending
// legacy skill migration's input is unchanged, writes the intent in phase
// "copying", and moves the launcher of a legacy installation (one without
// committed.json) to .updates/legacy-launcher.disabled.
Result<void> begin_installer_copying(const update::UpdaterContext& context);

// The rollback of a schema-1 installation: removes a "prepared" intent; a
// "copying" one is refused with "Installer copying has started; repair with
// the same installer" and kept. No intent: nothing to do.
Result<void> discard_prepared_intent(const update::UpdaterContext& context);

// The installed launcher must be byte-identical to the running executable
// ("Installed bootstrap bytes mismatch; repair required").
Result<void> verify_installed_bootstrap(const update::UpdaterContext& context);

}  // namespace velmora::update_installer
