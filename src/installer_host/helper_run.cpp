/*
 * Runs one installer-helper session. It checks the action and the parent pid, binds the setup
 * process, opens the updater context in installer mode, claims ownership and prepares, then writes
 * ready.ok and polls the command file. The loop hands each changed command text to
 * handle_installer_command and keeps a pending error text, which it rewrites into error.txt on
 * every poll. A release command ends the run through release_installer_helper. If the setup
 * process vanishes or cancels, an unfinalized installation is rolled back first, then the same
 * release follows.
 */
#include "installer_host/helper_run.hpp"

#include <cstdint>
#include <optional>
#include <thread>

#include "backend/data_dir.hpp"
#include "base/text/path_text.hpp"
#include "base/text/utf8.hpp"
#include "installer_host/control_files.hpp"
#include "installer_host/error_file.hpp"
#include "installer_host/helper_ownership.hpp"
#include "installer_host/installer_binding.hpp"
#include "installer_host/installer_stages.hpp"
#include "platform/basics/environment.hpp"
#include "platform/files/resolved_path.hpp"
#include "update/context/open_context.hpp"
#include "update/trust/trust.hpp"
#include "update/verification/verified_target.hpp"
#include "update_state/files/file_digest.hpp"
#include "update_state/files/path_parts.hpp"

namespace velmora::installer_host {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// The helper's executable and the control folder both pass through this before they are compared
// with the install root.
Result<fs::path> resolved(const fs::path& path) {
  auto canonical = platform::canonical_path(path);
  if (!canonical) return fail(canonical.error().text());
  return base::strip_verbatim_prefix(*canonical);
}

Result<fs::path> running_executable() {
  const fs::path reported = TRY(platform::current_executable_path());
  return resolved(reported);
}

// How the control loop ended.
struct LoopEnd {
  bool released = false;       // "release" was handled; `result` is the release's
  Result<void> result = ok();  // the release's result
  bool cancelled = false;      // the last command text read was "terminal-cancel"
  std::optional<std::string> pending;
};

LoopEnd run_control_loop(StageState& state, HelperOwnership& ownership, const HelperTiming& timing,
                         Clock::time_point deadline, std::optional<std::string> pending) {
  // The text last passed to handle_installer_command. A command left in the file is handled once,
  // and only a changed text is handled again; because this starts empty, an empty file is not
  // handled at first.
  std::string last_handled;
  for (;;) {
    const std::string text = read_command_text(state.controlDir);
    // Exit and cancel are tested before the deadline and the pending error, so they still end the
    // loop after a failure or a time-out.
    const bool gone = setup_process_gone(state.binding);
    const bool cancel = text == kCancelCommand;
    if (gone || cancel)
      return LoopEnd{.released = false, .result = ok(), .cancelled = cancel, .pending = std::move(pending)};
    // The deadline becomes an error only while none is pending. Once pending is set, no command is
    // handled again; the loop only rewrites error.txt until the setup program leaves or cancels.
    if (!pending && Clock::now() > deadline) pending = std::string(kTimedOutText);
    if (!pending && text != last_handled) {
      auto handled = handle_installer_command(state, text);
      // Recorded whether the command succeeded or failed.
      last_handled = text;
      // A successful release returns at once with the release's own result. A release before a
      // finalize fails in run_command and falls through to set pending.
      if (handled && text == kReleaseCommand)
        return LoopEnd{.released = true,
                       .result = release_installer_helper(std::move(ownership), state.controlDir),
                       .pending = std::nullopt};
      if (!handled) pending = handled.error();
    }
    // Rewritten on every poll; a failed write goes unreported.
    if (pending) write_utf16_text_file(state.controlDir, kErrorFileName, *pending);
    std::this_thread::sleep_for(timing.poll);
  }
}

// The setup program left or cancelled: an installation it did not finalize
// is rolled back, then everything is released.
Result<void> end_without_release_command(StageState& state, HelperOwnership& ownership, LoopEnd end) {
  // An uninstall or a finalized install needs no rollback and goes straight to the release.
  // Otherwise a recovery transaction is restored, and a schema-one one has its prepared intent
  // discarded.
  if (!state.uninstall && !state.finalized) {
    const InstallerTransactions& work = state.transactions;
    Result<void> rollback = ok();
    if (state.recoveryTransaction) {
      // A cancel names this run's setup program as the writer that asked for
      // the rollback; a vanished one does not.
      const std::optional<update_state::InstallerWriter> observed =
          end.cancelled ? std::optional(state.binding.writer) : std::nullopt;
      rollback = work.restore_recovery(state.context, observed);
    } else {
      rollback = work.discard_prepared_intent(state.context);
    }
    // A failed rollback writes rollback-error.txt and returns before release_installer_helper
    // runs, so released.ok is not written.
    if (!rollback) {
      write_utf16_text_file(state.controlDir, kRollbackErrorFile, rollback.error());
      return rollback;
    }
  }
  TRY(release_installer_helper(std::move(ownership), state.controlDir));
  // The pending text (a time-out, a failed command or a failed ready.ok) becomes the run's result
  // only after a successful release.
  if (end.pending) return fail(*end.pending);
  return ok();
}

}  // namespace

Result<void> run_installer_helper(const InstallerHelperArgs& args, const InstallerTransactions& transactions,
                                  const HelperTiming& timing) {
  // Any action other than exactly "install" or "uninstall" is refused before anything is bound or
  // opened.
  bool uninstall = false;
  if (args.action == "uninstall")
    uninstall = true;
  else if (args.action != "install")
    return fail("Invalid installer helper mode");
  // Non-UTF-8 pid text fails with "Invalid parent PID" before parse_parent_pid sees it.
  if (!base::is_valid_utf8(args.parent_pid)) return fail("Invalid parent PID");
  const std::uint32_t pid = TRY(parse_parent_pid(args.parent_pid));
  const InstallerBinding binding = TRY(bind_installer_process(pid));

  const fs::path executable = TRY(running_executable());
  update::Trust trust = TRY(update::load_embedded_trust());
  const fs::path data_dir = TRY(backend::resolve_persistent_data_dir());
  // The running executable's SHA-256 goes into the context together with the embedded trust.
  std::string hash = TRY(update_state::sha256_hex_of_file(executable));

  HelperOwnership ownership;
  ownership.context = TRY(update::open_updater_context(args.install_root, data_dir, std::move(trust), std::move(hash),
                                                       update::ContextMode::installer, update::check_committed_state));
  const update::UpdaterContext& context = *ownership.context;
  const fs::path control = TRY(resolved(args.control_dir));
  // This follows the context opening because it compares against context.installRoot, not the raw
  // argument.
  if (update_state::path_lies_within(executable, context.installRoot) ||
      update_state::path_lies_within(control, context.installRoot))
    return fail("Installer helper/control must be outside the install root");
  const LegacyClaims claims = TRY(claim_helper_ownership(ownership));

  // controlDir keeps the control folder as given, while the check above used its resolved form.
  StageState state{.transactions = transactions,
                   .context = context,
                   .binding = binding,
                   .controlDir = args.control_dir,
                   .payloadDir = args.payload_dir,
                   .executable = executable,
                   .uninstall = uninstall,
                   .legacyPresent = claims.legacyPresent,
                   .variableUnset = claims.variableUnset,
                   .legacyDir = claims.legacyDir,
                   .recoveryTransaction = false,
                   .finalized = false,
                   .timings = {}};
  // A failed prepare returns before ready.ok is written, so that run never writes ready.ok.
  TRY(prepare_installer_stage(state));

  state.finalized = false;
  std::optional<std::string> pending;
  // A failed ready.ok write does not end the run. Its text becomes pending, so the loop handles no
  // command and only reports that text until the setup program leaves or cancels.
  if (auto ready = write_control_file(args.control_dir, kReadyFile, kReadyText); !ready) pending = ready.error();
  // Set once after ready.ok and never moved: a setup program that stops
  // talking cannot hold the installation forever.
  const Clock::time_point deadline = Clock::now() + timing.deadline;

  LoopEnd end = run_control_loop(state, ownership, timing, deadline, std::move(pending));
  // When released is set, end.pending is nullopt, so only the release's result is returned.
  if (end.released) return std::move(end.result);
  return end_without_release_command(state, ownership, std::move(end));
}

}  // namespace velmora::installer_host
