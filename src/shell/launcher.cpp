#include "shell/launcher.hpp"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "backend/diagnostic_line.hpp"
#include "shell/backend_port.hpp"
#include "shell/control_watcher.hpp"
#include "shell/windows.hpp"

namespace velmora::shell {

namespace {

using Clock = std::chrono::steady_clock;

long long whole_milliseconds_since(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// Threads of the shell are never joined; a thread that cannot be started
// ends the process, as nothing would then ever start the backend or stop it.
template <typename F>
void spawn_detached_thread(F&& body) {
  try {
    std::thread(std::forward<F>(body)).detach();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "failed to spawn thread: %s\n", error.what());
    std::abort();
  }
}

}  // namespace

std::function<void()> first_paint_line(Clock::time_point launch_instant) {
  return [launch_instant] {
    backend::print_diagnostic_line("#1379: first paint " + std::to_string(whole_milliseconds_since(launch_instant)) +
                                   " ms after launch");
  };
}

void setup_desktop_app(LaunchOutcome outcome, webview::App& app) {
  SharedBackendBaseUrl base_url = outcome.mainWindow ? outcome.mainWindow->baseUrl : std::make_shared<BackendBaseUrl>();
  auto state = std::make_shared<LauncherState>(std::move(outcome.updater), std::move(outcome.guard),
                                               std::move(outcome.reconcile), std::move(base_url));
  app.manage(state);

  if (outcome.startupError) {
    // A "main" made while the sequence ran is closed unseen.
    show_startup_error(app, std::move(*outcome.startupError));
    return;
  }

  SplashResult splash = fail(std::string());
  auto created = outcome.mainWindow ? show_main_window(app, *outcome.mainWindow)
                                    : create_main_window(app, state->baseUrl, first_paint_line(outcome.launchInstant));
  if (created) {
    backend::print_diagnostic_line(
        "#1379: splash shown " + std::to_string(whole_milliseconds_since(outcome.launchInstant)) + " ms after launch");
    splash = Clock::now();
  } else {
    splash = fail(created.error());
  }

  spawn_detached_thread([app, splash = std::move(splash), state]() mutable {
    backend_start_thread(std::move(app), std::move(splash), std::move(state));
  });
}

void backend_start_thread(webview::App app, SplashResult splash, std::shared_ptr<LauncherState> state) {
  if (!splash) {
    if (!state->shuttingDown) show_startup_error(app, splash.error());
    return;
  }
  auto started = start_backend(backend_host(app, state));
  if (!started) {
    if (!state->shuttingDown) show_startup_error(app, started.error());
    return;
  }
  backend::BackendHandle& backend = *started;
  const std::string url = backend.url;
  if (state->shuttingDown) {
    backend::stop_backend(backend);
    return;
  }

  // The later records go to the control watcher, started only once the
  // backend is stored, so that a record can never find no backend.
  std::optional<backend::StartupReceiver> control = std::move(backend.control);
  backend.control.reset();
  // The flag is read again under the lock: the shutdown sets it before it
  // takes the backend out under the same lock, so a backend stored here is
  // always found by it. The stop itself never runs under the lock.
  bool stored = false;
  {
    auto slot = state->backend.lock();
    if (slot && !state->shuttingDown) {
      **slot = std::move(backend);
      stored = true;
    }
  }
  if (!stored) {
    backend::stop_backend(backend);
    return;
  }
  if (control) start_control_watcher(app, std::move(*control));

  auto opened = open_backend_in_main_window(app, url, *splash, *state->baseUrl);
  if (opened) return;
  backend::take_and_stop_backend(state->backend);
  if (!state->shuttingDown) show_startup_error(app, opened.error());
}

Result<void> open_backend_in_main_window(const webview::App& app, const std::string& url,
                                         Clock::time_point splash_instant, BackendBaseUrl& base_url) {
  auto parsed = base::parse_url(url);
  if (!parsed) return fail("invalid backend URL: " + parsed.error());
  base_url.remember(*parsed);

  auto main = app.get_window(kMainWindowLabel);
  if (!main || main->is_destroyed()) return fail("the desktop window was closed during startup");

  const auto shown_for = Clock::now() - splash_instant;
  if (shown_for < kMinimumSplashTime) std::this_thread::sleep_for(kMinimumSplashTime - shown_for);

  if (auto navigated = main->navigate(parsed->href()); !navigated)
    return fail("Cannot open the backend in the desktop window: " + navigated.error());
  backend::print_diagnostic_line("#1379: navigate " + std::to_string(whole_milliseconds_since(splash_instant)) +
                                 " ms after splash");
  return ok();
}

void show_startup_error(const webview::App& app, std::string text) {
  if (auto state = app.state<LauncherState>(); state && state->shuttingDown) return;
  (void)create_startup_error_window(app, std::move(text));
  if (auto main = app.get_window(kMainWindowLabel)) (void)main->close();
}

}  // namespace velmora::shell
