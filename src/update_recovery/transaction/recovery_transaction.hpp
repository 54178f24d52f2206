#pragma once
// The crash-safe installation transaction that every fresh installation or
// upgrade runs, recorded in <install>/.updates/installer.json (schema 2):
// prepare proves the old state and writes the record "prepared"; copying
// swaps the live entries for placeholders the setup program fills; finalize
// verifies, checks health, publishes and commits; restore rolls back (or
// forward once committed); retry restores an earlier run's transaction
// before a new one is prepared.

#include <filesystem>
#include <optional>

#include "core/result.hpp"
#include "update/context/updater_context.hpp"
#include "update_recovery/transaction/installer_control.hpp"
#include "update_state/records/recovery_records.hpp"

namespace velmora::update_recovery {

// `executable` is the running program (none when it cannot be named);
// `writer` the setup process that drives this run.
Result<void> prepare_recovery(const update::UpdaterContext& context, const std::filesystem::path& payload_dir,
                              bool legacy_present, const std::optional<std::filesystem::path>& executable,
                              const update_state::InstallerWriter& writer);

Result<void> begin_recovery_copying(const update::UpdaterContext& context);

Result<void> finalize_recovery(const update::UpdaterContext& context, const InstallerControl& control);

// `observed_writer` is the bound setup process when it asked to cancel, none
// otherwise (a still-running recorded writer then fences the rollback).
Result<void> restore_recovery(const update::UpdaterContext& context,
                              const std::optional<update_state::InstallerWriter>& observed_writer);

Result<void> retry_recovery(const update::UpdaterContext& context, const std::filesystem::path& payload_dir,
                            const std::optional<update_state::InstallerWriter>& observed_writer);

}  // namespace velmora::update_recovery
