/*
 * Carries out the helper's stages on a shared StageState. Prepare chooses among the uninstall
 * check, a schema-one installer transaction and a recovery transaction, and records a recovery in
 * recoveryTransaction. run_command uses that flag and uninstall to pick the transaction call for
 * each command, then writes the matching acknowledgement. Prepare and each handled command store a
 * timing entry under the install root, named after the stage or the unknown-stage name.
 */
#include "installer_host/installer_stages.hpp"

#include <chrono>

#include "base/json/reader.hpp"
#include "base/text/utf8.hpp"
#include "installer_host/control_files.hpp"
#include "installer_host/installer_health.hpp"
#include "platform/files/files.hpp"
#include "platform/files/resolved_path.hpp"
#include "update_state/files/bounded_read.hpp"
#include "update_state/files/layout.hpp"
#include "update_state/files/path_parts.hpp"
#include "update_state/files/reparse.hpp"

namespace velmora::installer_host {

namespace fs = std::filesystem;
namespace layout = update_state::layout;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kLegacyBaselineLimit = 8 * 1024 * 1024;

// The payload's legacy baseline, when it carries one. One byte over the
// limit is read, so that an oversized document gets the parser's size text.
Result<std::optional<base::JsonValue>> read_legacy_baseline(const fs::path& payload_dir) {
  const fs::path file = payload_dir / update_state::layout::kLegacyBaselineFile;
  // An absent file is no error: prepare then receives nullopt as the baseline.
  if (!platform::entry_present(file)) return std::nullopt;
  const std::string bytes = TRY(update_state::read_bounded_file(file, kLegacyBaselineLimit + 1));
  return base::parse_strict_json(bytes, kLegacyBaselineLimit);
}

Result<void> prepare_schema_one(StageState& state) {
  const InstallerTransactions& work = state.transactions;
  // The payload is verified as the installer target before its baseline is read.
  const update_state::Committed target = TRY(work.verify_installer_target(state.context, state.payloadDir));
  const auto baseline = TRY(read_legacy_baseline(state.payloadDir));
  return work.prepare_installer(state.context, target, baseline,
                                state.payloadDir / update_state::layout::kLegacySkillsFolder);
}

Result<void> prepare_install(StageState& state) {
  const InstallerTransactions& work = state.transactions;
  const fs::path intent = layout::updates_path(state.context.installRoot, layout::kInstallerFile);
  // With no installer intent, or with a recovery intent, the run goes on to a recovery
  // transaction; only a non-recovery intent takes the schema-one path.
  if (platform::path_exists(intent)) {
    if (!TRY(work.intent_is_recovery(state.context))) return prepare_schema_one(state);
    // An earlier run's transaction is finished or rolled back first; what it
    // did may have moved the legacy profile.
    TRY(work.retry_recovery(state.context, state.payloadDir, std::nullopt));
    // Recomputed only after a retry, and kept false while the data directory is overridden because
    // variableUnset gates it.
    state.legacyPresent = state.variableUnset && platform::directory_exists(state.legacyDir);
  }
  TRY(work.prepare_recovery(state.context, state.payloadDir, state.legacyPresent, state.executable,
                            state.binding.writer));
  // Set only after prepare_recovery succeeds; run_command reads it to choose recovery calls over
  // installer calls.
  state.recoveryTransaction = true;
  return ok();
}

Result<void> run_command(StageState& state, std::string_view command) {
  const InstallerTransactions& work = state.transactions;
  // Empty text, as read_command_text gives for a missing or refused file, does nothing and
  // succeeds.
  if (command.empty()) return ok();
  if (command == kFinalizeCommand) {
    // An uninstall finalize clears the updater state instead of committing. An install finalize
    // passes the cancel probe, so the transaction can refuse to commit after the setup program
    // left or cancelled.
    if (state.uninstall) {
      TRY(clear_updater_state(state.context));
    } else {
      // probe lives until this branch ends, which covers the finalize call whose control refers to
      // it.
      const CancelProbe probe{state.context, state.binding, state.controlDir};
      const update_recovery::InstallerControl control = installer_control(probe);
      if (state.recoveryTransaction)
        TRY(work.finalize_recovery(state.context, control));
      else
        TRY(work.finalize_installer(state.context, control));
    }
    // finalized is set before finalize.ok is written, so if that write fails, a run that then ends
    // without a release does no rollback.
    state.finalized = true;
    return write_control_file(state.controlDir, kFinalizeFile, kFinalizeText);
  }
  if (command == kCopyingCommand) {
    // For an uninstall, copying only writes the acknowledgement.
    if (!state.uninstall) {
      if (state.recoveryTransaction)
        TRY(work.begin_recovery_copying(state.context));
      else
        TRY(work.begin_installer_copying(state.context));
    }
    return write_control_file(state.controlDir, kCopyingFile, kCopyingText);
  }
  // A release before a finalize fails with the same text as an unknown command. A release after
  // one succeeds here, and the control loop then performs the release itself.
  if (command == kReleaseCommand && state.finalized) return ok();
  return fail("Invalid installer control command or premature release");
}

}  // namespace

Result<void> prepare_installer_stage(StageState& state) {
  const auto started = Clock::now();
  // The timing is stored whether prepare succeeded or failed, with its success flag.
  Result<void> result = state.uninstall ? check_uninstall_allowed(state.context) : prepare_install(state);
  store_stage_timing(state.context.installRoot, state.timings, stage_timing("prepare", started, result.has_value()));
  return result;
}

std::string_view stage_name(std::string_view command) {
  // Any other text, including an empty or invalid one, is timed under kUnknownControlStage.
  if (command == kCopyingCommand || command == kFinalizeCommand || command == kReleaseCommand) return command;
  return kUnknownControlStage;
}

Result<void> handle_installer_command(StageState& state, std::string_view command) {
  const auto started = Clock::now();
  Result<void> result = run_command(state, command);
  store_stage_timing(state.context.installRoot, state.timings,
                     stage_timing(std::string(stage_name(command)), started, result.has_value()));
  return result;
}

Result<void> check_uninstall_allowed(const update::UpdaterContext& context) {
  // A journal or installer file left in the updates folder refuses the uninstall until that
  // recovery is finished.
  for (std::string_view name : {layout::kJournalFile, layout::kInstallerFile})
    if (platform::entry_present(layout::updates_path(context.installRoot, name)))
      return fail("Finish updater/installer recovery before uninstall");
  return ok();
}

Result<void> clear_updater_state(const update::UpdaterContext& context) {
  const fs::path updates = layout::updates_folder(context.installRoot);
  auto folder = platform::open_directory(updates);
  if (!folder) return fail(update_state::file_error_text(updates, folder.error()));
  auto names = platform::list_directory(*folder);
  if (!names) return fail(names.error().text());
  for (const std::string& name : *names) {
    // The lock this run holds stays; any other spelling of it goes.
    if (name == layout::kOwnerLockFile) continue;
    const fs::path entry = updates / name;
    // An entry that reject_reparse_path refuses stops the whole clear with its error, and entries
    // already removed stay removed.
    TRY(update_state::reject_reparse_path(entry));
    auto info = platform::entry_info_at(*folder, name);
    if (!info) return fail(update_state::file_error_text(entry, info.error()));
    // Directories go through remove_tree; anything else is unlinked by name relative to the open
    // folder handle.
    if (info->kind == platform::EntryKind::directory) {
      TRY(update_state::remove_tree(entry));
    } else if (auto removed = platform::unlink_file_at(*folder, name); !removed) {
      return fail(removed.error().text());
    }
  }
  return ok();
}

}  // namespace velmora::installer_host
