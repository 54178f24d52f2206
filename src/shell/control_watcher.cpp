#include "shell/control_watcher.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "backend/diagnostic_line.hpp"
#include "shell/control_records.hpp"
#include "shell/installer_handoff.hpp"
#include "shell/launcher_state.hpp"
#include "shell/update_driver.hpp"

namespace velmora::shell {

namespace {

// A new reference to the updater context; none without one or when its lock
// is broken.
SharedUpdaterContext current_context(LauncherState& state) {
  auto held = state.updater.lock();
  if (!held) return nullptr;
  return **held;
}

}  // namespace

void watch_backend_control(webview::App app, backend::StartupReceiver receiver) {
  for (;;) {
    auto item = receiver.receive();
    // The reader has gone, or told why it stopped: nothing more will come.
    if (!item || item->kind == backend::StartupPipeMessage::Kind::failure) return;
    // The reader has already dropped the line and goes on with the next.
    if (item->kind == backend::StartupPipeMessage::Kind::skipped) {
      backend::print_diagnostic_line("#3054 control: skipped a backend stdout line over " +
                                     std::to_string(backend::kStartupLineLimit) + " bytes");
      continue;
    }
    auto state = app.state<LauncherState>();
    if (!state) continue;
    if (SharedUpdaterContext context = current_context(*state)) {
      if (!is_update_request(item->text)) continue;
      apply_backend_update(app, state, context, parse_update_control_record(item->text));
      return;
    }
    auto program = parse_installer_handoff(item->text);
    if (!program) continue;
    hand_off_to_installer(app, *state, *program);
    return;
  }
}

void start_control_watcher(const webview::App& app, backend::StartupReceiver receiver) {
  try {
    std::thread(watch_backend_control, app, std::move(receiver)).detach();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "failed to spawn thread: %s\n", error.what());
    std::abort();
  }
}

}  // namespace velmora::shell
