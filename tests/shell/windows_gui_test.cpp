// The shell's windows on a real display: "main" on the splash page and the
// start-up error window, with their pages filled in by the page-load
// handlers. Screenshots go to test-output/screenshots in the build folder.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "fixtures/page_eval.hpp"
#include "fixtures/wait.hpp"
#include "shell/windows.hpp"
#include "shell_app.hpp"
#include "webview/window_state_file.hpp"

namespace velmora::shell {
namespace {

namespace fs = std::filesystem;
using webview::App;
using webview::RunEvent;
using webview::Window;

using velmora::testing::eval;
using velmora::testing::wait_until;

// The shell's own lines in captured standard error (the engine's helper
// processes share the stream and may add warnings of their own).
std::vector<std::string> diagnostic_lines(const std::string& err) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < err.size()) {
    std::size_t end = err.find('\n', start);
    if (end == std::string::npos) end = err.size();
    std::string line = err.substr(start, end - start);
    if (line.starts_with("#")) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// Waits until the page given by `file` has loaded and its hook has run.
bool wait_for_page(const Window& w, const std::string& file, const std::string& ready_script) {
  return wait_until([&] {
    return eval(w, "document.readyState === 'complete' && location.href === 'velmora://localhost/" + file + "' && (" +
                       ready_script + ")") == "true";
  });
}

class ShellWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    resources_ = fs::path(VELMORA_BINARY_DIR) / "test-output" / "shell-windows" / name;
    fs::remove_all(resources_);
    fs::create_directories(resources_);
    screenshots_ = fs::path(VELMORA_BINARY_DIR) / "test-output" / "screenshots";
    fs::create_directories(screenshots_);
  }

  App make_app() { return make_shell_app(resources_); }

  // Runs `body` on a worker thread while the loop runs; `setup` runs on the
  // main thread first, as the application's setup hook does.
  void run(App& app, std::function<void(App&)> setup, std::function<void(App&)> body) {
    std::thread worker;
    app.run(
        [&](App& a) {
          if (setup) setup(a);
          worker = std::thread([a, body] {
            App copy = a;
            body(copy);
            (void)copy.request_exit(0);
          });
        },
        [](App&, RunEvent& e) {
          if (e.kind() == RunEvent::Kind::ExitRequested && !e.exit_code()) e.prevent();
        });
    if (worker.joinable()) worker.join();
  }

  // The page as WebKit draws it, and the whole test display.
  void screenshot(const Window& w, const std::string& name) {
    const fs::path page = screenshots_ / (name + ".png");
    auto shot = w.snapshot_png(page);
    EXPECT_TRUE(shot) << shot.error();
    EXPECT_GT(fs::exists(page) ? fs::file_size(page) : 0, 1000u) << page;
    const fs::path screen = screenshots_ / (name + "-screen.png");
    std::string command = "import -window root '" + screen.string() + "' 2>/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
  }

  // The shell's window-state persistence on a file in the resource folder
  // that holds `main` as the saved state of "main".
  webview::WindowStateSettings window_state_with_main(const webview::SavedWindowState& main) {
    const fs::path state_file = resources_ / "window-state.json";
    std::ofstream(state_file) << webview::encode_window_states({{"main", main}});
    webview::WindowStateSettings state;
    state.file = state_file;
    state.denylist = {std::string(kStartupErrorWindowLabel)};
    state.filter = window_state_label_filter;
    state.skip_initial_restore = {std::string(kMainWindowLabel)};
    return state;
  }

  fs::path resources_;
  fs::path screenshots_;
};

TEST_F(ShellWindows, MainShowsTheSplashWithTheInstalledVersion) {
  std::ofstream(resources_ / "distribution.json") << "{\"channel\":\"stable\",\"version\":\"0.5.5\"}";
  App app = make_app();
  ASSERT_TRUE(app.use_window_state(window_state_with_main({40, 30, 1000, 720, false})));

  ::testing::internal::CaptureStderr();
  Result<void> created = fail("not run");
  std::optional<bool> visible_after_create;
  run(
      app,
      [&](App& a) {
        created = create_main_window(a, std::make_shared<BackendBaseUrl>());
        auto main = a.get_window(kMainWindowLabel);
        if (main) visible_after_create = main->is_visible().value_or(true);
      },
      [&](App& a) {
        auto main = a.get_window(kMainWindowLabel);
        ASSERT_TRUE(main);
        // Restored inside create_main_window, shown once the splash has
        // been painted.
        EXPECT_TRUE(wait_until([&] { return main->is_visible() == true; }));
        EXPECT_EQ(*main->title(), "Velmora AI — агент");
        EXPECT_EQ(*main->inner_size(), (webview::Size{1000, 720}));
        EXPECT_TRUE(wait_until([&] { return main->outer_position() == webview::Position{40, 30}; }));
        ASSERT_TRUE(wait_for_page(*main, "splash.html",
                                  "document.getElementById('version').textContent !== '—' && "
                                  "document.querySelector('.tile img').complete"));
        EXPECT_EQ(eval(*main, "document.getElementById('version').textContent"), "\"0.5.5\"");
        EXPECT_EQ(eval(*main, "document.title"), "\"Velmora AI — агент\"");
        EXPECT_EQ(eval(*main, "document.querySelector('h1').textContent"), "\"Velmora AI\"");
        EXPECT_EQ(eval(*main, "document.querySelector('p').textContent"),
                  "\"Искусственный интеллект в проектировании и строительстве\"");
        EXPECT_EQ(eval(*main, "document.querySelector('footer span').textContent"), "\"Запуск…\"");
        // The logo comes from the embedded table at the asset root.
        EXPECT_EQ(eval(*main, "document.querySelector('.tile img').naturalWidth"), "512");
        screenshot(*main, "splash");

        // A reload runs the hook again with the same version: the mark set
        // here is gone from the new document.
        ASSERT_EQ(eval(*main, "window.beforeReload = true; location.reload(); true"), "true");
        ASSERT_TRUE(wait_for_page(*main, "splash.html",
                                  "!window.beforeReload && document.getElementById('version').textContent !== '—'"));
        EXPECT_EQ(eval(*main, "document.getElementById('version').textContent"), "\"0.5.5\"");
      });
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(visible_after_create, false) << "no empty frame before the splash is painted";
  EXPECT_EQ(diagnostic_lines(err), std::vector<std::string>{}) << err;
}

// "main" made while the program still checks its installation: it waits
// hidden, painted off screen, and learns the installed version only when it
// is shown, as the checks may finish an update that rewrites it. The saved
// place comes from a persistence configured after the window was made.
TEST_F(ShellWindows, AMainMadeAheadIsShownWithTheVersionInstalledWhenItIsShown) {
  std::ofstream(resources_ / "distribution.json") << "{\"version\":\"0.5.4\"}";
  App app = make_app();
  const webview::WindowStateSettings state = window_state_with_main({40, 30, 900, 640, false});

  ::testing::internal::CaptureStderr();
  std::optional<PreparedMainWindow> prepared;
  int painted = 0;
  run(
      app,
      [&](App& a) {
        prepared = prepare_main_window(a, std::make_shared<BackendBaseUrl>(), [&painted] { ++painted; });
        ASSERT_TRUE(a.use_window_state(state));
      },
      [&](App& a) {
        ASSERT_FALSE(prepared->error) << *prepared->error;
        auto main = a.get_window(kMainWindowLabel);
        ASSERT_TRUE(main);
        ASSERT_TRUE(wait_for_page(*main, "splash.html", "document.querySelector('.tile img').complete"));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(eval(*main, "document.getElementById('version').textContent"), "\"—\"");
        EXPECT_EQ(*main->is_visible(), false);
        EXPECT_EQ(a.post_and_wait([&] { return painted; }).value_or(-1), 0) << "reported before it was shown";

        std::ofstream(resources_ / "distribution.json") << "{\"version\":\"0.5.5\"}";
        Result<void> shown = fail("not run");
        ASSERT_TRUE(a.post_and_wait([&] { shown = show_main_window(a, *prepared); }));
        ASSERT_TRUE(shown) << shown.error();
        EXPECT_TRUE(wait_until([&] { return main->is_visible() == true; }));
        EXPECT_TRUE(wait_until([&] { return main->outer_position() == webview::Position{40, 30}; }));
        EXPECT_EQ(*main->inner_size(), (webview::Size{900, 640}));
        EXPECT_TRUE(
            wait_until([&] { return eval(*main, "document.getElementById('version').textContent") == "\"0.5.5\""; }));
        // Reported once: at the show, or later when the paint came too late
        // for the window to wait for it, as it may on a busy machine.
        EXPECT_TRUE(wait_until([&] { return a.post_and_wait([&] { return painted; }).value_or(-1) == 1; }));
      });
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(diagnostic_lines(err), std::vector<std::string>{}) << err;
}

TEST_F(ShellWindows, TheSplashKeepsItsPlaceholderWithoutAUsableVersion) {
  struct Case {
    const char* what;
    std::optional<std::string> distribution;
  };
  const std::vector<Case> cases{{"no file", std::nullopt}, {"number", "{\"version\":5}"}};
  for (const auto& c : cases) {
    fs::remove(resources_ / "distribution.json");
    if (c.distribution) std::ofstream(resources_ / "distribution.json") << *c.distribution;
    App app = make_app();
    ::testing::internal::CaptureStderr();
    Result<void> created = fail("not run");
    run(
        app, [&](App& a) { created = create_main_window(a, std::make_shared<BackendBaseUrl>()); },
        [&](App& a) {
          auto main = a.get_window(kMainWindowLabel);
          ASSERT_TRUE(main);
          ASSERT_TRUE(wait_for_page(*main, "splash.html", "true"));
          // The window is shown at its first paint, after the version was
          // handed to the page; a script that would set it runs before the
          // one reading it below.
          EXPECT_TRUE(wait_until([&] { return main->is_visible() == true; })) << c.what;
          EXPECT_EQ(eval(*main, "document.getElementById('version').textContent"), "\"—\"") << c.what;
        });
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(created) << created.error();
    // Without window-state persistence the restore fails, is reported, and
    // the window is shown all the same.
    EXPECT_EQ(
        diagnostic_lines(err),
        std::vector<std::string>{"#1223: window state was not restored: window-state persistence is not configured"})
        << c.what;
  }
}

TEST_F(ShellWindows, TheStartupErrorWindowShowsTheMessage) {
  struct Case {
    std::string name;
    std::string message;
    std::string heading;
    std::string hint_start;
  };
  const std::string failed = "\"Не удалось открыть Velmora AI — агент\"";
  const std::string running = "\"Velmora AI — агент уже запущен\"";
  const std::vector<Case> cases{
      {"startup-error-already-running",
       "A desktop instance already owns data directory /home/user/.local/share/VelmoraAI", running,
       "\"Закройте уже открытое окно"},
      {"startup-error-generic",
       "Backend did not report readiness within 20 s\nBackend diagnostic: node: <cannot open> \"server.js\"", failed,
       "\"Убедитесь, что приложение запускается"},
      {"startup-error-capitals", "ALREADY RUNNING", running, "\"Закройте"},
      {"startup-error-cyrillic", "Программа УЖЕ ЗАПУЩЕНА", running, "\"Закройте"},
      {"startup-error-empty", "", failed, "\"Убедитесь"},
  };
  for (const auto& c : cases) {
    App app = make_app();
    Result<void> created = fail("not run");
    run(app, nullptr, [&](App& a) {
      created = create_startup_error_window(a, c.message);
      ASSERT_TRUE(created) << created.error();
      auto w = a.get_window(kStartupErrorWindowLabel);
      ASSERT_TRUE(w);
      EXPECT_EQ(*w->title(), "Velmora AI — агент");
      EXPECT_EQ(*w->inner_size(), (webview::Size{760, 480}));
      EXPECT_EQ(*w->is_visible(), true);
      const std::string expected_message =
          c.message.empty() ? "\"Backend startup failed.\"" : json_string_literal(c.message);
      ASSERT_TRUE(wait_for_page(*w, "startup-error.html",
                                "document.getElementById('message').textContent === " + expected_message));
      EXPECT_EQ(eval(*w, "document.getElementById('heading').textContent"), c.heading) << c.name;
      EXPECT_TRUE(eval(*w, "document.getElementById('hint').textContent").starts_with(c.hint_start)) << c.name;
      EXPECT_EQ(eval(*w, "document.title"), "\"Velmora AI — агент — ошибка запуска\"");
      EXPECT_EQ(eval(*w, "document.querySelector('details').open"), "false");
      // Open the technical detail for the picture, taken once it has been
      // drawn.
      ASSERT_EQ(eval(*w,
                     "document.querySelector('details').open = true; requestAnimationFrame(() =>"
                     " requestAnimationFrame(() => { window.drawn = true; })); true"),
                "true");
      ASSERT_TRUE(wait_until([&] { return eval(*w, "window.drawn === true") == "true"; }));
      screenshot(*w, c.name);
    });
  }
}

TEST_F(ShellWindows, ASecondStartupErrorWindowIsRefusedAndTheFirstKeepsItsMessage) {
  App app = make_app();
  run(app, nullptr, [&](App& a) {
    ASSERT_TRUE(create_startup_error_window(a, "first failure"));
    auto second = create_startup_error_window(a, "A desktop instance already owns data directory /x");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(),
              "Cannot create the startup error window: a window with the label \"startup-error\" already exists");
    auto w = a.get_window(kStartupErrorWindowLabel);
    ASSERT_TRUE(w);
    ASSERT_TRUE(
        wait_for_page(*w, "startup-error.html", "document.getElementById('message').textContent === 'first failure'"));
    EXPECT_EQ(eval(*w, "document.getElementById('heading').textContent"), "\"Не удалось открыть Velmora AI — агент\"");
  });
}

TEST_F(ShellWindows, TheStartupErrorPageHookKeepsTheAlreadyRunningWording) {
  App app = make_app();
  run(app, nullptr, [&](App& a) {
    ASSERT_TRUE(create_startup_error_window(a, "A desktop instance already owns data directory /x"));
    auto w = a.get_window(kStartupErrorWindowLabel);
    ASSERT_TRUE(w);
    ASSERT_TRUE(wait_for_page(*w, "startup-error.html",
                              "document.getElementById('heading').textContent.includes('уже запущен')"));
    // A later message does not reset the heading; markup is shown as text.
    ASSERT_TRUE(w->eval("window.showStartupError('<b>other</b>')"));
    EXPECT_EQ(eval(*w, "document.getElementById('message').textContent"), "\"<b>other</b>\"");
    EXPECT_EQ(eval(*w, "document.getElementById('message').children.length"), "0");
    EXPECT_EQ(eval(*w, "document.getElementById('heading').textContent"), "\"Velmora AI — агент уже запущен\"");
    ASSERT_TRUE(w->eval("window.showStartupError(null)"));
    EXPECT_EQ(eval(*w, "document.getElementById('message').textContent"), "\"Backend startup failed.\"");
  });
}

}  // namespace
}  // namespace velmora::shell
