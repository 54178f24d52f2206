#pragma once
// Prepare and finalize of a schema-1 installation (the intent itself, its
// copying step and discard are in installer_intent.hpp).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "core/result.hpp"
#include "update/context/updater_context.hpp"
#include "update_recovery/transaction/installer_control.hpp"
#include "update_state/records/committed.hpp"

namespace velmora::update_installer {

// The signed target that the setup program's payload folder carries.
Result<update_state::Committed> verify_installer_target(const update::UpdaterContext& context,
                                                        const std::filesystem::path& payload_dir);

// Writes the intent "prepared" for `target`; `legacy_baseline` is the payload's
// legacy-baseline.json when a legacy installation is being replaced.
Result<void> prepare_installer(const update::UpdaterContext& context, const update_state::Committed& target,
                               const std::optional<base::JsonValue>& legacy_baseline,
                               const std::filesystem::path& legacy_skills);

// The refusal of a legacy installation whose launcher is not the one its
// published baseline describes: "Legacy installation does not match the
// signed 0.5.4 baseline; installation stopped before replacing application
// files. {error}".
std::string legacy_mismatch_text(std::string_view error);

// Completes an intent in "copying"; committed.json is the commit point.
Result<void> finalize_installer(const update::UpdaterContext& context,
                                const update_recovery::InstallerControl& control);

}  // namespace velmora::update_installer
