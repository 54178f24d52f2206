/*
 * Runs the desktop start-up: start_up takes each step in order and stops at the first failure,
 * whose text run_startup_sequence stores as the start-up error; on success the guard, the shared
 * updater context and the window-state settings go into the sequence. BootstrapHash runs the
 * executable's hash beside the caller until start_up takes it.
 */
#include "main/startup_sequence.hpp"

#include <memory>
#include <system_error>

#include "backend/data_dir.hpp"
#include "main/installer_work.hpp"
#include "platform/basics/os_error.hpp"
#include "shell/windows.hpp"
#include "update/context/open_context.hpp"
#include "update/reconcile/reconcile.hpp"
#include "update/trust/trust.hpp"
#include "update/verification/verified_target.hpp"
#include "update_state/files/file_digest.hpp"
#include "update_state/files/layout.hpp"

namespace velmora::main {

namespace fs = std::filesystem;

namespace {

// What a successful start hands on; the guard is moved into the launch outcome so that it is held
// for the rest of the run.
struct Started {
  backend::DataDirGuard guard;
  shell::SharedUpdaterContext updater;
  fs::path canonical_data_dir;
};

Result<Started> start_up(const Result<fs::path>& executable, BootstrapHash& hash) {
  update::Trust trust = TRY(update::load_embedded_trust());
  fs::path data_dir = TRY(backend::resolve_persistent_data_dir());

  // A profile of the earlier release beside the data directory is taken
  // over only by the installer helper, which can migrate it safely.
  if (!backend::data_dir_overridden()) {
    // The legacy profile folder is looked up from the data directory, which needs a parent.
    if (!data_dir.has_parent_path()) return fail("No data parent");
    std::error_code error;
    // When the status cannot be read, or the folder does not exist, the start goes on.
    auto legacy = fs::status(update_state::layout::legacy_profile_folder(data_dir), error);
    if (!error && fs::exists(legacy)) return fail("Custom updater legacy migration requires the D9 installer helper");
  }

  // The executable's path is checked only after the trust record and data directory, so their
  // failures are reported first.
  if (!executable) return fail(executable.error());
  if (!executable->has_parent_path()) return fail("No install directory");
  const fs::path install_dir = executable->parent_path();
  // Waits here for the hash started at construction; take may be called once only.
  std::string bootstrap_hash = TRY(hash.take());

  auto context = TRY(update::open_updater_context(install_dir, data_dir, std::move(trust), bootstrap_hash,
                                                  update::ContextMode::desktop, update::check_committed_state));
  std::error_code error;
  // The guard and the window-state file are placed under the canonical data root, the one real
  // folder whatever links led to it.
  fs::path canonical = fs::canonical(context.dataRoot, error);
  if (error) return fail(platform::os_error_text(error.value()));

  backend::DataDirGuard guard = TRY(backend::acquire_data_dir_guard(canonical));
  // A failed reconciliation drops the guard and the context here, before the
  // event loop starts, so another instance may start while this one shows
  // its error.
  TRY(update::reconcile_update_state(context, installer_work()));
  // The context becomes a shared const object, so the shell and later reconciliations read the
  // same one.
  return Started{std::move(guard), std::make_shared<const update::UpdaterContext>(std::move(context)),
                 std::move(canonical)};
}

// Saves size, position and maximized state in the data directory; the start-up error window is
// never stored.
webview::WindowStateSettings window_state_settings(const fs::path& data_dir) {
  webview::WindowStateSettings settings;
  settings.file = data_dir / update_state::layout::kWindowStateFile;
  settings.flags = webview::StateFlags::Size | webview::StateFlags::Position | webview::StateFlags::Maximized;
  settings.denylist = {std::string(shell::kStartupErrorWindowLabel)};
  settings.filter = shell::window_state_label_filter;
  // "main" is restored by the shell itself, before it is first shown.
  settings.skip_initial_restore = {std::string(shell::kMainWindowLabel)};
  return settings;
}

}  // namespace

// Without an executable path hash_ stays invalid, and take then fails with its "not started" text.
BootstrapHash::BootstrapHash(const Result<fs::path>& executable) {
  if (!executable) return;
  // The path is captured by value, so the task holds its own copy and not a reference into the
  // caller's Result.
  auto hash_file = [path = *executable] { return update_state::sha256_hex_of_file(path); };
  try {
    // std::async with launch::async throws std::system_error when no thread can be started; the
    // deferred fallback runs the hash on the thread that calls get.
    hash_ = std::async(std::launch::async, hash_file);
  } catch (const std::system_error&) {
    // No thread to spare: the hash is taken when it is asked for.
    hash_ = std::async(std::launch::deferred, hash_file);
  }
}

// get leaves the future invalid, so a second call returns the "not started" failure.
Result<std::string> BootstrapHash::take() {
  if (!hash_.valid()) return fail("the executable's hash was not started");
  return hash_.get();
}

// Constructing the hash here and waiting for it at once gives no overlap with other work.
StartupSequence run_startup_sequence(std::chrono::steady_clock::time_point launch_instant,
                                     const Result<fs::path>& executable) {
  BootstrapHash hash(executable);
  return run_startup_sequence(launch_instant, executable, hash);
}

StartupSequence run_startup_sequence(std::chrono::steady_clock::time_point launch_instant,
                                     const Result<fs::path>& executable, BootstrapHash& hash) {
  StartupSequence sequence;
  sequence.outcome.launchInstant = launch_instant;
  // On failure only launchInstant and startupError are set: window_state stays empty and there is
  // no guard or updater.
  auto started = start_up(executable, hash);
  if (!started) {
    sequence.outcome.startupError = started.error();
    return sequence;
  }
  sequence.window_state = window_state_settings(started->canonical_data_dir);
  sequence.outcome.guard = std::move(started->guard);
  sequence.outcome.updater = std::move(started->updater);
  return sequence;
}

}  // namespace velmora::main
