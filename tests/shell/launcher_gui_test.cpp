// The setup hook, the backend start thread and the run events on a real
// display, driven from a worker thread while the application's loop runs:
// window contents are read through the web-view layer's script evaluation.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "backend_fixture.hpp"
#include "fixtures/page_eval.hpp"
#include "fixtures/wait.hpp"
#include "shell/backend_port.hpp"
#include "shell/launcher.hpp"
#include "shell/run_events.hpp"
#include "shell/update_driver.hpp"
#include "shell/windows.hpp"
#include "shell_app.hpp"
#include "stderr_tap.hpp"

namespace velmora::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using webview::App;
using webview::RunEvent;
using webview::Window;

using velmora::testing::wait_until;

std::string eval(const App& app, std::string_view label, const std::string& script) {
  auto window = app.get_window(label);
  return window ? velmora::testing::eval(*window, script) : "no window";
}

// The start-up error page once its hook has filled it in.
bool error_page_shows(const App& app, const std::string& message) {
  return eval(app, kStartupErrorWindowLabel,
              "document.readyState === 'complete' && document.getElementById('message').textContent") ==
         json_string_literal(message);
}

std::string error_heading(const App& app) {
  return eval(app, kStartupErrorWindowLabel, "document.getElementById('heading').textContent");
}

class Launcher : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    root_ = fs::path(VELMORA_BINARY_DIR) / "test-output" / "launcher" / name;
    fs::remove_all(root_);
    fs::create_directories(root_ / "resources");
    fs::create_directories(root_ / "backend");
    env_.set("PELLOMAR_NODE_EXE", node_on_path());
    env_.set("PELLOMAR_DATA_DIR", (root_ / "data").string());
  }

  // A copy of a test backend in this test's folder, so that its processes
  // are told apart from other tests' by their command line.
  void use_backend(const std::string& name) {
    for (const std::string& file : {name + ".js", std::string("lib.js")})
      fs::copy_file(fixture_script(name).parent_path() / file, root_ / "backend" / file,
                    fs::copy_options::overwrite_existing);
    env_.set("PELLOMAR_SERVER_JS", (root_ / "backend" / (name + ".js")).string());
  }

  App make_app() { return make_shell_app(root_ / "resources"); }

  // Runs the application with the shell's own run-event handler; `body`
  // runs on a worker thread once `setup` has run. Gives the loop's exit code.
  int run(App& app, std::function<void(App&)> setup, std::function<void(App&)> body) {
    std::thread worker;
    const int code = app.run(
        [&](App& a) {
          setup(a);
          worker = std::thread([a, body] {
            App copy = a;
            body(copy);
          });
        },
        handle_run_event);
    if (worker.joinable()) worker.join();
    return code;
  }

  // Backend processes of this test.
  std::vector<long> backends() const { return velmora::testing::processes_naming((root_ / "backend").string()); }

  // Asks the application to end as the last window's removal does, and
  // leaves the rest to the shell's handler.
  static void end(App& app) { (void)app.request_exit(0); }

  // Runs the setup hook with a start-up error and checks the one window.
  void expect_startup_error_window(const std::string& message, const std::string& heading);

  fs::path root_;
  ScopedEnv env_;
};

LaunchOutcome success_outcome() {
  LaunchOutcome outcome;
  outcome.launchInstant = Clock::now();
  return outcome;
}

// One application per test process: the toolkit is set up once per process.
void Launcher::expect_startup_error_window(const std::string& message, const std::string& heading) {
  App app = make_app();
  LaunchOutcome outcome;
  outcome.startupError = message;
  bool main_created = true;
  std::string shown_heading;
  bool shown = false;
  const int code = run(
      app, [&](App& a) { setup_desktop_app(std::move(outcome), a); },
      [&](App& a) {
        shown = wait_until([&] { return error_page_shows(a, message); });
        shown_heading = error_heading(a);
        main_created = a.get_window(kMainWindowLabel).has_value();
        EXPECT_TRUE(a.state<LauncherState>());
        // Closing the only window ends the application in order.
        if (auto window = a.get_window(kStartupErrorWindowLabel))
          (void)window->close();
        else
          end(a);
      });
  EXPECT_TRUE(shown) << message;
  EXPECT_EQ(shown_heading, heading);
  EXPECT_FALSE(main_created);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(backends().empty());
}

TEST_F(Launcher, StartupErrorOfAClaimedDataDirectoryShowsTheAlreadyRunningWording) {
  expect_startup_error_window(
      "A desktop instance already owns data directory /data. Close it before starting another instance.",
      "\"Velmora AI — агент уже запущен\"");
}

TEST_F(Launcher, OtherStartupErrorsShowTheGeneralWording) {
  expect_startup_error_window("Custom updater legacy migration requires the D9 installer helper",
                              "\"Не удалось открыть Velmora AI — агент\"");
}

// A "main" made while the start-up sequence ran is closed unseen when the
// sequence failed; only the error window shows and no backend starts.
TEST_F(Launcher, StartupErrorClosesTheMainMadeAheadUnseen) {
  App app = make_app();
  const std::string message = "Custom updater legacy migration requires the D9 installer helper";
  std::vector<std::string> destroyed;
  bool main_seen = false;
  bool main_left = false;
  bool shown = false;
  int painted = 0;
  std::thread worker;
  const int code = app.run(
      [&](App& a) {
        LaunchOutcome outcome;
        outcome.startupError = message;
        outcome.mainWindow = prepare_main_window(a, std::make_shared<BackendBaseUrl>(), [&painted] { ++painted; });
        main_seen = a.get_window(kMainWindowLabel).has_value();
        setup_desktop_app(std::move(outcome), a);
        worker = std::thread([&, copy = a]() mutable {
          shown = wait_until([&] { return error_page_shows(copy, message); });
          main_left = wait_until([&] { return !copy.get_window(kMainWindowLabel); });
          if (auto window = copy.get_window(kStartupErrorWindowLabel))
            (void)window->close();
          else
            end(copy);
        });
      },
      [&](App& a, RunEvent& event) {
        if (event.kind() == RunEvent::Kind::WindowDestroyed) destroyed.push_back(event.label());
        if (event.kind() == RunEvent::Kind::WindowCloseRequested && event.label() == kMainWindowLabel) {
          auto main = a.get_window(kMainWindowLabel);
          EXPECT_EQ(main ? main->is_visible().value_or(true) : false, false) << "main was shown";
        }
        handle_run_event(a, event);
      });
  if (worker.joinable()) worker.join();
  EXPECT_TRUE(main_seen);
  EXPECT_TRUE(shown);
  EXPECT_TRUE(main_left);
  EXPECT_EQ(painted, 0);
  EXPECT_EQ(destroyed,
            (std::vector<std::string>{std::string(kMainWindowLabel), std::string(kStartupErrorWindowLabel)}));
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(backends().empty());
}

TEST_F(Launcher, BackendPageReplacesTheSplashAfterTheMinimumTimeAndExitStopsIt) {
  use_backend("ready");
  App app = make_app();
  const testing::StderrTap tap;
  Clock::time_point setup_done;
  std::string url_when_shown;
  long backend_pid = 0;
  bool stored = false;
  const int code = run(
      app,
      [&](App& a) {
        setup_desktop_app(success_outcome(), a);
        setup_done = Clock::now();
      },
      [&](App& a) {
        wait_until([&] { return eval(a, kMainWindowLabel, "location.href").starts_with("\"http://127.0.0.1:"); });
        const auto shown_after = Clock::now() - setup_done;
        EXPECT_GE(shown_after, 1150ms);
        url_when_shown = eval(a, kMainWindowLabel, "location.href");
        auto state = a.state<LauncherState>();
        if (auto slot = state->backend.lock(); slot && (*slot)->has_value()) {
          stored = true;
          backend_pid = (**slot)->child.pid();
        }
        EXPECT_TRUE(
            wait_until([&] { return eval(a, kMainWindowLabel, "document.body.textContent") == "\"backend page\""; }));
        // The report itself is waited for: on a busy machine "main" may be
        // shown unpainted before it. Once it is reported "main" is shown.
        EXPECT_TRUE(tap.wait_for("#1379: first paint ")) << tap.text();
        auto main = a.get_window(kMainWindowLabel);
        EXPECT_EQ(main ? main->is_visible().value_or(false) : false, true);
        end(a);
      });
  const std::string err = tap.text();
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(app.state<LauncherState>()->backend.lock().value()->has_value());
  EXPECT_TRUE(app.state<LauncherState>()->shuttingDown);
  EXPECT_TRUE(all_gone_within({backend_pid}, velmora::testing::kPatience));
  const auto base_url = app.state<LauncherState>()->baseUrl->get();
  ASSERT_TRUE(base_url);
  EXPECT_EQ("\"" + base_url->href() + "\"", url_when_shown);
  const auto splash_at = err.find("#1379: splash shown ");
  EXPECT_NE(splash_at, std::string::npos) << err;
  // Window "main"'s first paint is reported once, after the window was
  // made, and not again for the next page.
  const auto painted_at = err.find("#1379: first paint ");
  ASSERT_NE(painted_at, std::string::npos) << err;
  EXPECT_GT(painted_at, splash_at) << err;
  EXPECT_NE(err.find(" ms after launch", painted_at), std::string::npos) << err;
  EXPECT_EQ(err.find("#1379: first paint ", painted_at + 1), std::string::npos) << err;
  const auto at = err.find("#1379: navigate ");
  ASSERT_NE(at, std::string::npos) << err;
  EXPECT_GE(std::stol(err.substr(at + 16)), 1200) << err;
  // The port is remembered for the next start.
  auto port = read_backend_port(root_ / "data");
  ASSERT_TRUE(port);
  EXPECT_NE(url_when_shown.find(":" + std::to_string(*port) + "/"), std::string::npos) << url_when_shown;
}

TEST_F(Launcher, BackendStartFailureGivesWayToTheErrorWindow) {
  use_backend("exit_at_once");
  App app = make_app();
  const std::string expected =
      "backend closed its startup pipe before becoming ready\nBackend diagnostic: fatal: cannot start";
  bool shown = false;
  bool main_left = true;
  const int code = run(
      app, [&](App& a) { setup_desktop_app(success_outcome(), a); },
      [&](App& a) {
        shown = wait_until([&] { return error_page_shows(a, expected); });
        main_left = !wait_until([&] { return !a.get_window(kMainWindowLabel); });
        (void)a.get_window(kStartupErrorWindowLabel)->close();
      });
  EXPECT_TRUE(shown) << eval(app, kStartupErrorWindowLabel, "document.getElementById('message').textContent");
  EXPECT_FALSE(main_left);
  EXPECT_EQ(code, 0);
}

TEST_F(Launcher, MainClosedWhileTheBackendStartsStopsTheBackendAndSaysSo) {
  use_backend("ready");
  env_.set("FIXTURE_DELAY_MS", "1500");
  App app = make_app();
  bool shown = false;
  const int code = run(
      app,
      [&](App& a) {
        // Another window keeps the application running once "main" is gone.
        webview::WindowSettings other;
        other.label = "other";
        other.url = webview::WebviewUrl::app("splash.html");
        ASSERT_TRUE(a.create_window(other));
        setup_desktop_app(success_outcome(), a);
        (void)a.get_window(kMainWindowLabel)->close();
      },
      [&](App& a) {
        shown = wait_until([&] { return error_page_shows(a, "the desktop window was closed during startup"); });
        EXPECT_FALSE(a.state<LauncherState>()->backend.lock().value()->has_value());
        EXPECT_TRUE(wait_until([&] { return backends().empty(); }));
        end(a);
      });
  EXPECT_TRUE(shown);
  EXPECT_EQ(code, 0);
}

TEST_F(Launcher, DestroyingMainDestroysThePopOutsOnly) {
  App app = make_app();
  std::vector<std::string> left;
  const int code = run(
      app,
      [&](App& a) {
        a.manage(std::make_shared<LauncherState>(nullptr, std::nullopt));
        for (const std::string& label : std::vector<std::string>{"main", "workspace-popout-1", "workspace-popout-",
                                                                 "Workspace-popout-2", "startup-error"}) {
          webview::WindowSettings settings;
          settings.label = label;
          settings.url = webview::WebviewUrl::app("splash.html");
          ASSERT_TRUE(a.create_window(settings)) << label;
        }
      },
      [&](App& a) {
        (void)a.get_window("main")->destroy();
        wait_until([&] { return a.windows().size() == 2; });
        std::this_thread::sleep_for(300ms);
        for (auto& [label, window] : a.windows()) left.push_back(label);
        // The remaining windows keep the application; the last one ends it.
        for (auto& [label, window] : a.windows()) (void)window.close();
      });
  EXPECT_EQ(left, (std::vector<std::string>{"Workspace-popout-2", "startup-error"}));
  EXPECT_EQ(code, 0);
}

// Without an updater context a backend's only control record is the
// installer hand-off.
class InstallerHandoff : public Launcher {
 protected:
  void SetUp() override {
    Launcher::SetUp();
    use_backend("control");
    fs::create_directories(root_ / "control");
    env_.set("FIXTURE_CONTROL_DIR", (root_ / "control").string());
  }

  // Once the backend's page is up, has the backend print an update request,
  // a hand-off with a relative path (both ignored) and then one for
  // `program`, with a member more.
  void request_handoff(const App& app, const fs::path& program) {
    ASSERT_TRUE(
        wait_until([&] { return eval(app, kMainWindowLabel, "document.body.textContent") == "\"backend page\""; }));
    const std::string lines =
        "{\"type\":\"apply\",\"txId\":\"x\",\"digest\":\"y\"}\n"
        "{\"type\":\"install\",\"path\":\"setup.sh\"}\n"
        "{\"type\":\"install\",\"path\":\"" +
        program.string() + "\",\"channel\":\"test\"}\n";
    std::ofstream(root_ / "control/handoff.partial") << lines;
    fs::rename(root_ / "control/handoff.partial", root_ / "control/handoff.line");
  }
};

TEST_F(InstallerHandoff, SetupProgramIsStartedWithItsArgumentsAndTheApplicationExits) {
  const fs::path program = root_ / "setup.sh";
  const fs::path received = root_ / "received";
  // Records its arguments and whether a backend of this test still runs.
  std::ofstream(program) << "#!/bin/sh\n"
                         << "echo \"$@\" > '" << received.string() << ".partial'\n"
                         << "pgrep -f '" << (root_ / "backend").string() << "' >> '" << received.string()
                         << ".partial'\n"
                         << "mv '" << received.string() << ".partial' '" << received.string() << "'\n";
  fs::permissions(program, fs::perms::owner_exec, fs::perm_options::add);
  App app = make_app();
  const int code = run(
      app, [&](App& a) { setup_desktop_app(success_outcome(), a); }, [&](App& a) { request_handoff(a, program); });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(app.state<LauncherState>()->shuttingDown);
  ASSERT_TRUE(wait_until([&] { return fs::exists(received); }));
  // The backend was stopped before the program started.
  EXPECT_EQ(read_text(received), "/P /R /UPDATE\n");
  EXPECT_TRUE(backends().empty());
}

TEST_F(InstallerHandoff, SetupProgramThatCannotStartIsShownAndMainStaysUntilClosed) {
  const std::string expected = "Установщик обновления не запустился: No such file or directory (os error 2)";
  App app = make_app();
  bool shown = false, main_open = false;
  const int code = run(
      app, [&](App& a) { setup_desktop_app(success_outcome(), a); },
      [&](App& a) {
        request_handoff(a, root_ / "missing" / "setup.exe");
        shown = wait_until([&] { return error_page_shows(a, expected); });
        main_open = a.get_window(kMainWindowLabel).has_value();
        EXPECT_TRUE(backends().empty());
        // Closing the windows ends the application without a shutdown of
        // its own: the hand-off began it already.
        for (auto& [label, window] : a.windows()) (void)window.close();
      });
  EXPECT_TRUE(shown) << eval(app, kStartupErrorWindowLabel, "document.getElementById('message').textContent");
  EXPECT_TRUE(main_open);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(app.state<LauncherState>()->shuttingDown);
}

TEST_F(Launcher, UpdateRequestWithoutARunningBackendEndsInTheErrorWindowAndKeepsUpdatingSet) {
  App app = make_app();
  auto state = std::make_shared<LauncherState>(nullptr, std::nullopt);
  ::testing::internal::CaptureStderr();
  bool shown = false, main_left = true;
  const int code = run(
      app,
      [&](App& a) {
        a.manage(state);
        ASSERT_TRUE(create_main_window(a, state->baseUrl));
      },
      [&](App& a) {
        // The backend is stopped before the updater is involved: with none
        // to stop the request goes no further than the error window.
        apply_backend_update(a, state, std::make_shared<const update::UpdaterContext>(),
                             fail("Unsupported update control record"));
        shown = wait_until([&] { return error_page_shows(a, "Backend is not running"); });
        main_left = !wait_until([&] { return !a.get_window(kMainWindowLabel); });
        (void)a.get_window(kStartupErrorWindowLabel)->close();
      });
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(shown);
  EXPECT_FALSE(main_left);
  EXPECT_TRUE(state->updating);
  EXPECT_EQ(err.find("#3054"), std::string::npos) << err;
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace velmora::shell
