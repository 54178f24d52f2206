// The real executable, started from demo installations laid out by
// scripts/make-demo.sh, each test on an X display of its own. What a user
// sees is checked on screenshots of that display (kept in
// test-output/screenshots of the build folder), what the program reports on
// its standard error, its exit code and the processes it leaves.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "agent_harness.hpp"
#include "fixtures/process_probe.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using test_agent::Display;
using test_agent::Process;
using test_agent::quoted;
using test_agent::read_text;
using test_agent::run_capture;
using test_agent::wait_until;

const fs::path kSource = VELMORA_SOURCE_DIR;
// The installed release's version; signed releases carry digits and two dots
// only, and the first start refuses a seed with any other.
const std::string kVersion = "2026.1214.42";

// The waits of these tests are for states the program reaches for sure;
// only a fault makes one last this long, a busy machine never should.
constexpr std::chrono::seconds kPatience{60};

// An RGB screenshot of the whole display.
struct Screenshot {
  int width = 0, height = 0;
  std::string rgb;

  unsigned pixel(int x, int y) const {
    const size_t at = (static_cast<size_t>(y) * width + x) * 3;
    if (at + 2 >= rgb.size()) return 0xFFFFFFFFu;
    return (static_cast<unsigned char>(rgb[at]) << 16) | (static_cast<unsigned char>(rgb[at + 1]) << 8) |
           static_cast<unsigned char>(rgb[at + 2]);
  }

  // Columns in the rectangle that hold a pixel other than `background`.
  int inked_columns(int x0, int y0, int x1, int y1, unsigned background) const {
    int columns = 0;
    for (int x = x0; x < x1; ++x)
      for (int y = y0; y < y1; ++y)
        if (pixel(x, y) != background) {
          ++columns;
          break;
        }
    return columns;
  }

  // Whether the rectangle holds a pixel of `color`.
  bool shows(unsigned color, int x0, int y0, int x1, int y1) const {
    for (int x = x0; x < x1; ++x)
      for (int y = y0; y < y1; ++y)
        if (pixel(x, y) == color) return true;
    return false;
  }
};

std::optional<Screenshot> take_screenshot(const std::string& display, const fs::path& png) {
  const fs::path raw = png.string() + ".rgb";
  if (std::system(("import -display " + display + " -window root " + quoted(png) + " && convert " + quoted(png) +
                   " -depth 8 rgb:" + quoted(raw))
                      .c_str()) != 0)
    return std::nullopt;
  Screenshot shot{1600, 1000, read_text(raw)};
  fs::remove(raw);
  if (shot.rgb.size() != 1600u * 1000u * 3u) return std::nullopt;
  return shot;
}

struct WindowInfo {
  int width = 0, height = 0, x = 0, y = 0;
};

// Page backgrounds: the splash, the demo backend's page, the start-up error page.
constexpr unsigned kSplashBackground = 0x0e1a2b;
constexpr unsigned kDemoBackground = 0x0f1220;
constexpr unsigned kErrorBackground = 0xf7f2ea;
// The box of the start-up error page's technical detail, once it is open.
constexpr unsigned kErrorDetailBackground = 0xf5ece2;

class Executable : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    root_ = fs::path(VELMORA_BINARY_DIR) / "test-output" / "executable" / name_;
    fs::remove_all(root_);
    fs::create_directories(root_);
    screenshots_ = fs::path(VELMORA_BINARY_DIR) / "test-output" / "screenshots";
    fs::create_directories(screenshots_);
    ASSERT_FALSE(display_.name.empty()) << "Xvfb did not start";
  }

  void TearDown() override {
    for (auto& p : started_) p.kill_now();
    // The installations hold a copy of the program each.
    std::error_code ignored;
    for (auto& dir : installs_) fs::remove_all(dir, ignored);
  }

  // Lays out a demo installation with scripts/make-demo.sh.
  fs::path make_install(const std::string& folder, const fs::path& server = kSource / "demo/app/server.js") {
    const fs::path out = root_ / folder;
    const std::string command = quoted(kSource / "scripts/make-demo.sh") + " -l -b " + quoted(VELMORA_BINARY_DIR) +
                                " -s " + quoted(server) + " -v " + kVersion + " " + quoted(out) + " >/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    installs_.push_back(out);
    return out;
  }

  // A copy of a test backend (with its helper) in this test's folder, so
  // that its processes can be told apart from every other test's.
  fs::path backend_copy(const std::string& script) {
    const fs::path dir = root_ / "backend";
    fs::create_directories(dir);
    for (const std::string& file : {script, std::string("lib.js")})
      fs::copy_file(kSource / "tests/fixtures/backends" / file, dir / file, fs::copy_options::overwrite_existing);
    return dir / script;
  }

  // The installation's demo backend, started only once the test creates
  // `gate`: the splash stays up until the test has seen it, however long
  // the first paint takes on a busy machine (within the program's patience
  // with a backend that does not become ready).
  fs::path gated_demo_backend(const fs::path& install, const fs::path& gate) {
    const fs::path dir = root_ / "backend";
    fs::create_directories(dir);
    const fs::path script = dir / "gated-demo.js";
    std::ofstream(script) << "const gate = " << js_string(gate) << ";\n"
                          << "const poll = setInterval(() => {\n"
                          << "  if (!require('fs').existsSync(gate)) return;\n"
                          << "  clearInterval(poll);\n"
                          << "  require(" << js_string(install / "resources/app/server.js") << ");\n"
                          << "}, 50);\n";
    return script;
  }

  static std::string js_string(const fs::path& path) { return "'" + path.string() + "'"; }

  Process& start(const fs::path& install, std::map<std::string, std::optional<std::string>> env,
                 const std::string& tag) {
    env["DISPLAY"] = display_.name;
    env["WAYLAND_DISPLAY"] = std::nullopt;
    env["PELLOMAR_NODE_EXE"] = std::nullopt;
    if (!env.count("PELLOMAR_SERVER_JS")) env["PELLOMAR_SERVER_JS"] = std::nullopt;
    started_.push_back(Process::start({(install / "zelko-agent").string()}, env, root_ / (tag + ".stderr")));
    return started_.back();
  }

  std::string stderr_of(const std::string& tag) { return read_text(root_ / (tag + ".stderr")); }

  std::vector<WindowInfo> windows_of(const Process& p) {
    std::vector<WindowInfo> windows;
    std::istringstream lines(
        run_capture("DISPLAY=" + display_.name + " " + XWINDOWS_TOOL + " list " + std::to_string(p.pid)));
    for (std::string line; std::getline(lines, line);) {
      WindowInfo w;
      if (std::sscanf(line.c_str(), "%dx%d+%d+%d", &w.width, &w.height, &w.x, &w.y) == 4) windows.push_back(w);
    }
    return windows;
  }

  int close_windows_of(const Process& p) {
    return std::atoi(
        run_capture("DISPLAY=" + display_.name + " " + XWINDOWS_TOOL + " close " + std::to_string(p.pid)).c_str());
  }

  // Waits until `p` shows the start-up error window as its only window and
  // keeps screenshots of it, closed and with its technical detail open.
  std::optional<WindowInfo> error_window_of(const Process& p, const std::string& label,
                                            std::chrono::milliseconds limit = kPatience) {
    std::optional<WindowInfo> found;
    wait_until(
        [&] {
          auto w = windows_of(p);
          if (w.size() == 1 && w[0].width == 760 && w[0].height == 480) found = w[0];
          return found.has_value();
        },
        limit);
    if (!found) return found;
    EXPECT_TRUE(screenshot_when(kErrorBackground, found->x + 5, found->y + 5, label, kPatience));
    screenshot_error_detail(*found, label + "-detail");
    return found;
  }

  // Closes `p`'s one window as a user does; the program must end with 0.
  void close_and_expect_exit(Process& p, const std::string& tag) {
    // A window appears once its page has been painted.
    ASSERT_TRUE(wait_until([&] { return windows_of(p).size() == 1; }, kPatience)) << stderr_of(tag);
    ASSERT_EQ(close_windows_of(p), 1);
    EXPECT_EQ(p.wait_exit(kPatience), std::optional<int>(0)) << stderr_of(tag);
  }

  // Opens the technical detail of the start-up error window at (x, y) and
  // keeps a screenshot of it for a person to read.
  void screenshot_error_detail(const WindowInfo& window, const std::string& label) {
    const std::string click = "DISPLAY=" + display_.name + " xdotool mousemove " + std::to_string(window.x + 150) +
                              " " + std::to_string(window.y + 300) + " click 1";
    ASSERT_EQ(std::system(click.c_str()), 0);
    EXPECT_TRUE(
        screenshot_when(kErrorBackground, window.x + 5, window.y + 5, label, kPatience, [&](const Screenshot& s) {
          return s.shows(kErrorDetailBackground, window.x, window.y, window.x + window.width, window.y + window.height);
        }));
  }

  // Waits for a screenshot whose pixel at (x, y) has `color`; keeps it as
  // test-output/screenshots/<test>-<label>.png.
  std::optional<Screenshot> screenshot_when(unsigned color, int x, int y, const std::string& label,
                                            std::chrono::milliseconds limit,
                                            const std::function<bool(const Screenshot&)>& also = nullptr) {
    const fs::path png = screenshots_ / ("executable-" + name_ + "-" + label + ".png");
    std::optional<Screenshot> found;
    wait_until(
        [&] {
          auto shot = take_screenshot(display_.name, png);
          if (shot && shot->pixel(x, y) == color && (!also || also(*shot))) found = std::move(shot);
          return found.has_value();
        },
        limit);
    return found;
  }

  // Backend processes: those whose command line names `script`'s path.
  static std::vector<long> backends_running(const fs::path& script) {
    return velmora::testing::processes_naming(script.string());
  }

  std::string name_;
  fs::path root_, screenshots_;
  Display display_;
  std::deque<Process> started_;  // stable references
  std::vector<fs::path> installs_;
};

const std::regex kSplashLine("(^|\n)#1379: splash shown [0-9]+ ms after launch\n");
const std::regex kNavigateLine("(^|\n)#1379: navigate ([0-9]+) ms after splash\n");

TEST_F(Executable, SplashWithVersionThenBackendPageThenAnOrderlyClose) {
  const fs::path install = make_install("install");
  const fs::path data = root_ / "data";
  const fs::path gate = root_ / "backend-may-start";
  Process& app =
      start(install,
            {{"PELLOMAR_DATA_DIR", data.string()}, {"PELLOMAR_SERVER_JS", gated_demo_backend(install, gate).string()}},
            "app");

  ASSERT_TRUE(wait_until([&] { return std::regex_search(stderr_of("app"), kSplashLine); }, kPatience))
      << stderr_of("app");
  // The splash with the installed version in its lower right corner: a
  // version text is several times wider than the page's placeholder dash.
  // Nothing replaces the splash before the gate opens; the wait stays below
  // the time after which the program gives up on a backend that is not ready.
  auto splash = screenshot_when(kSplashBackground, 5, 5, "splash", 15s, [](const Screenshot& s) {
    return s.inked_columns(700, 680, 1000, 715, kSplashBackground) > 60;
  });
  std::ofstream(gate).put('\n');
  ASSERT_TRUE(splash) << "no splash with its version";

  ASSERT_TRUE(wait_until([&] { return std::regex_search(stderr_of("app"), kNavigateLine); }, kPatience))
      << stderr_of("app");
  auto page = screenshot_when(kDemoBackground, 5, 5, "backend-page", kPatience);
  ASSERT_TRUE(page) << stderr_of("app");
  std::smatch navigate;
  const std::string err = stderr_of("app");
  ASSERT_TRUE(std::regex_search(err, navigate, kNavigateLine)) << err;
  EXPECT_GE(std::stol(navigate[2]), 1200);

  const std::string port = read_text(data / "backend-port");
  ASSERT_FALSE(port.empty());
  EXPECT_EQ(port.find_first_not_of("0123456789"), std::string::npos) << port;
  EXPECT_GT(std::stol(port), 0);
  EXPECT_EQ(backends_running(root_ / "backend").size(), 1u);

  close_and_expect_exit(app, "app");
  EXPECT_TRUE(wait_until([&] { return backends_running(root_ / "backend").empty(); }));
}

TEST_F(Executable, ClosingMainEndsTheBackendAndEveryProcessItStarted) {
  const fs::path install = make_install("install");
  const fs::path pids = root_ / "pids";
  Process& app = start(install,
                       {{"PELLOMAR_DATA_DIR", (root_ / "data").string()},
                        {"PELLOMAR_SERVER_JS", backend_copy("detach.js").string()},
                        {"FIXTURE_PID_FILE", pids.string()}},
                       "app");
  ASSERT_TRUE(wait_until([&] { return std::regex_search(stderr_of("app"), kNavigateLine); }, kPatience))
      << stderr_of("app");
  std::vector<long> started;
  {
    std::ifstream in(pids);
    for (long pid; in >> pid;) started.push_back(pid);
  }
  ASSERT_EQ(started.size(), 4u);
  for (long pid : started) EXPECT_TRUE(velmora::testing::process_alive(pid)) << pid;

  // "main" appears once its page has been painted.
  ASSERT_TRUE(wait_until([&] { return windows_of(app).size() == 1; }, kPatience));
  ASSERT_EQ(close_windows_of(app), 1);
  EXPECT_EQ(app.wait_exit(kPatience), std::optional<int>(0)) << stderr_of("app");
  EXPECT_TRUE(velmora::testing::all_gone_within(started, kPatience));
}

TEST_F(Executable, SecondInstanceOnTheSameDataDirectoryShowsTheStartupErrorAndStartsNoBackend) {
  const fs::path install = make_install("install");
  const std::map<std::string, std::optional<std::string>> env = {{"PELLOMAR_DATA_DIR", (root_ / "data").string()}};
  Process& first = start(install, env, "first");
  ASSERT_TRUE(wait_until([&] { return std::regex_search(stderr_of("first"), kNavigateLine); }, kPatience));
  // The installation's own backend, found where an installation keeps it.
  EXPECT_TRUE(screenshot_when(kDemoBackground, 5, 5, "first-instance", kPatience));

  Process& second = start(install, env, "second");
  ASSERT_TRUE(error_window_of(second, "second-instance"));
  EXPECT_EQ(stderr_of("second").find("#1379"), std::string::npos) << stderr_of("second");
  EXPECT_EQ(backends_running(install / "resources/app/server.js").size(), 1u);

  // The first instance is untouched and still shows its backend.
  EXPECT_EQ(windows_of(first).size(), 1u);
  close_and_expect_exit(second, "second");
  close_and_expect_exit(first, "first");
}

TEST_F(Executable, DataDirectoryClaimedUnderAnotherSpellingShowsTheAlreadyRunningWording) {
  // Two installations, and data directories whose names differ only in
  // letter case: no lock file is shared, the data-directory claim refuses.
  const fs::path first_install = make_install("install-a");
  const fs::path second_install = make_install("install-b");
  Process& first = start(first_install, {{"PELLOMAR_DATA_DIR", (root_ / "Data").string()}}, "first");
  ASSERT_TRUE(wait_until([&] { return std::regex_search(stderr_of("first"), kNavigateLine); }, kPatience));
  // The first instance's window is on screen before the second starts: it
  // appears once painted, which on a busy machine can follow the request
  // above, and would then cover the second's error window.
  ASSERT_TRUE(wait_until([&] { return windows_of(first).size() == 1; }, kPatience)) << stderr_of("first");

  Process& second = start(second_install, {{"PELLOMAR_DATA_DIR", (root_ / "DATA").string()}}, "second");
  ASSERT_TRUE(error_window_of(second, "already-running"));
  EXPECT_TRUE(backends_running(second_install / "resources/app/server.js").empty());
  close_and_expect_exit(second, "second");
  close_and_expect_exit(first, "first");
}

TEST_F(Executable, LegacyProfileBesideTheDataDirectoryIsLeftToTheInstallerHelper) {
  const fs::path install = make_install("install");
  const fs::path appdata = root_ / "appdata";
  fs::create_directories(appdata / "local.zelko.gui");
  Process& app = start(install, {{"PELLOMAR_DATA_DIR", std::nullopt}, {"APPDATA", appdata.string()}}, "app");
  ASSERT_TRUE(error_window_of(app, "legacy-profile"));
  EXPECT_EQ(stderr_of("app").find("#1379"), std::string::npos);
  EXPECT_TRUE(backends_running(install / "resources/app/server.js").empty());
  // Nothing was created or moved beside the legacy folder.
  std::vector<std::string> entries;
  for (auto& e : fs::directory_iterator(appdata)) entries.push_back(e.path().filename());
  EXPECT_EQ(entries, std::vector<std::string>{"local.zelko.gui"});
  close_and_expect_exit(app, "app");
}

TEST_F(Executable, BackendThatExitsInsteadOfBecomingReadyEndsInTheStartupError) {
  const fs::path install = make_install("install");
  const fs::path data = root_ / "data";
  Process& app = start(
      install, {{"PELLOMAR_DATA_DIR", data.string()}, {"PELLOMAR_SERVER_JS", backend_copy("exit_at_once.js").string()}},
      "app");
  ASSERT_TRUE(wait_until([&] { return std::regex_search(stderr_of("app"), kSplashLine); }, kPatience));
  // "main" gives way to the start-up error window.
  ASSERT_TRUE(error_window_of(app, "backend-exited"));
  EXPECT_FALSE(std::regex_search(stderr_of("app"), kNavigateLine));
  EXPECT_FALSE(fs::exists(data / "backend-port"));
  close_and_expect_exit(app, "app");
}

TEST_F(Executable, SilentBackendIsGivenUpAfterTwentySeconds) {
  const fs::path install = make_install("install");
  Process& app = start(
      install,
      {{"PELLOMAR_DATA_DIR", (root_ / "data").string()}, {"PELLOMAR_SERVER_JS", backend_copy("silent.js").string()}},
      "app");
  ASSERT_TRUE(wait_until([&] { return std::regex_search(stderr_of("app"), kSplashLine); }, kPatience));
  const auto splash_seen = Clock::now();
  // The whole splash, its logo drawn too (the logo may come a moment after
  // the first paint).
  EXPECT_TRUE(screenshot_when(kSplashBackground, 5, 5, "silent-splash", 15s, [](const Screenshot& s) {
    return s.inked_columns(360, 100, 640, 380, 0xffffff) > 100 &&
           s.inked_columns(700, 680, 1000, 715, kSplashBackground) > 60;
  }));
  ASSERT_TRUE(error_window_of(app, "silent-backend", kPatience));
  EXPECT_GE(Clock::now() - splash_seen, 19s);
  EXPECT_TRUE(wait_until([&] { return backends_running(root_ / "backend").empty(); }));
  close_and_expect_exit(app, "app");
}

TEST_F(Executable, InstallerHelperSwitchIsTakenOnlyAsTheExactFirstArgument) {
  // With a wrong argument count the helper ends at once with 2, before any
  // window or display is needed.
  struct Case {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{"--installer-helper"}, 2},
      {{"--installer-helper", "a", "b", "c", "1"}, 2},
      {{"--installer-helper", "a", "b", "c", "1", "install", "x"}, 2},
  };
  const fs::path agent = AGENT_EXECUTABLE;
  for (auto& c : cases) {
    std::vector<std::string> argv{agent.string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Process p = Process::start(argv, {{"DISPLAY", std::nullopt}}, root_ / "helper.stderr");
    EXPECT_EQ(p.wait_exit(kPatience), std::optional<int>(c.code)) << c.args.size();
  }
}

// ---- update requests of a running backend ---------------------------------

// The installing page's background and that of the control backend's page.
constexpr unsigned kInstallingBackground = 0xf8fbfb;
constexpr unsigned kControlBackground = 0x203040;

// Whole lines of standard error.
const std::regex kNavigateEntry("#1379: navigate ([0-9]+) ms after splash");
const std::regex kUpdateErrorEntry("#3054 update: .*");
const std::regex kSkippedLineEntry("#3054 control: skipped a backend stdout line over 65536 bytes");

size_t count_lines(const std::string& text, const std::regex& pattern) {
  size_t count = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) count += std::regex_match(line, pattern) ? 1 : 0;
  return count;
}

// Backends of tests/fixtures/backends/control.js, steered through a folder.
class ControlledBackend : public Executable {
 protected:
  std::map<std::string, std::optional<std::string>> backend_env(const std::string& restart_mode) {
    fs::create_directories(control_);
    return {{"PELLOMAR_DATA_DIR", data_.string()},
            {"PELLOMAR_SERVER_JS", backend_copy("control.js").string()},
            {"FIXTURE_CONTROL_DIR", control_.string()},
            {"FIXTURE_RESTART", restart_mode}};
  }

  // Lines for the running backend to print, dropped whole.
  void print_on_backend(const std::string& name, const std::string& lines) {
    const fs::path partial = control_ / (name + ".partial");
    std::ofstream(partial) << lines;
    fs::rename(partial, control_ / (name + ".line"));
  }

  // The port of every backend that became ready, in order.
  std::vector<std::string> ready_ports() {
    std::vector<std::string> ports;
    std::istringstream lines(read_text(control_ / "ready"));
    for (std::string pid, port; lines >> pid >> port;) ports.push_back(port);
    return ports;
  }

  // The backend's page is up in "main": an update request's installing page
  // then replaces it rather than a page still loading.
  bool backend_page_shown(const std::string& label) {
    return screenshot_when(kControlBackground, 5, 5, label, 60s).has_value();
  }

  bool stderr_shows(const std::string& tag, const std::regex& pattern, size_t times) {
    return wait_until([&] { return count_lines(stderr_of(tag), pattern) >= times; }, 60s);
  }

  std::string last_attempt() { return read_text(install_ / ".updates/last-attempt.json"); }

  void SetUp() override {
    Executable::SetUp();
    install_ = make_install("install");
    data_ = root_ / "data";
    control_ = root_ / "control";
  }

  fs::path install_, data_, control_;
};

TEST_F(ControlledBackend, RefusedRequestIsRecordedAndTheBackendComesBackOnItsPortReadyForTheNext) {
  Process& app = start(install_, backend_env("gate"), "app");
  ASSERT_TRUE(stderr_shows("app", kNavigateEntry, 1)) << stderr_of("app");
  ASSERT_EQ(ready_ports().size(), 1u);
  ASSERT_TRUE(backend_page_shown("first-backend"));

  // Two requests back to back: the first one's update ends that backend's
  // watcher, so the second is never read.
  print_on_backend("1", "{\"type\":null}\n{\"type\":\"apply\"}\n");
  ASSERT_TRUE(stderr_shows("app", kUpdateErrorEntry, 1)) << stderr_of("app");
  // The restarted backend waits for the gate: until then "main" shows the
  // installing page.
  const auto main = windows_of(app);
  ASSERT_EQ(main.size(), 1u);
  EXPECT_TRUE(screenshot_when(kInstallingBackground, main[0].x + 5, main[0].y + 5, "installing", 60s,
                              [&](const Screenshot& s) {
                                return s.inked_columns(main[0].x, main[0].y, main[0].x + main[0].width,
                                                       main[0].y + main[0].height, kInstallingBackground) > 100;
                              }))
      << stderr_of("app");
  std::ofstream(control_ / "gate") << "open";

  ASSERT_TRUE(stderr_shows("app", kNavigateEntry, 2)) << stderr_of("app");
  EXPECT_EQ(last_attempt(), "{\"error\":\"Unsupported update control record\"}");
  auto ports = ready_ports();
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[1], ports[0]);
  EXPECT_EQ(read_text(data_ / "backend-port"), ports[0]);
  EXPECT_EQ(backends_running(root_ / "backend").size(), 1u);
  std::smatch navigate;
  const std::string err_after = stderr_of("app");
  const std::string last_navigate = err_after.substr(err_after.rfind("#1379: navigate"));
  ASSERT_TRUE(std::regex_search(last_navigate, navigate, kNavigateEntry));
  EXPECT_GE(std::stol(navigate[1]), 1200);

  // The update is over: the restarted backend's request is taken.
  ASSERT_TRUE(backend_page_shown("restarted-backend"));
  print_on_backend("2", "{\"type\":\"apply\",\"txId\":1,\"digest\":2}\n");
  ASSERT_TRUE(stderr_shows("app", kNavigateEntry, 3)) << stderr_of("app");
  const std::string err = stderr_of("app");
  EXPECT_EQ(count_lines(err, kUpdateErrorEntry), 2u) << err;
  EXPECT_NE(err.find("#3054 update: Unsupported update control record\n#"), std::string::npos) << err;
  EXPECT_NE(err.find("#3054 update: Missing update tx id\n"), std::string::npos) << err;
  EXPECT_EQ(last_attempt(), "{\"error\":\"Missing update tx id\"}");
  ports = ready_ports();
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports[2], ports[0]);
  EXPECT_EQ(backends_running(root_ / "backend").size(), 1u);
  close_and_expect_exit(app, "app");
  EXPECT_TRUE(wait_until([&] { return backends_running(root_ / "backend").empty(); }));
}

// A line over the limit costs the backend nothing: the shell says it skipped
// it, keeps reading, and the same backend's next request is taken.
TEST_F(ControlledBackend, OverlongLineIsSkippedAndTheSameBackendsNextRequestIsTaken) {
  Process& app = start(install_, backend_env("gate"), "app");
  ASSERT_TRUE(stderr_shows("app", kNavigateEntry, 1)) << stderr_of("app");
  print_on_backend("1", std::string(70000, 'x') + "\n");
  ASSERT_TRUE(stderr_shows("app", kSkippedLineEntry, 1)) << stderr_of("app");
  print_on_backend("2", "{\"type\":\"apply\"}\n");
  ASSERT_TRUE(stderr_shows("app", kUpdateErrorEntry, 1)) << stderr_of("app");
  // Both lines came from the first backend, which lived to print the second.
  std::istringstream launched(read_text(control_ / "launched"));
  std::string first_pid;
  launched >> first_pid;
  EXPECT_TRUE(fs::exists(control_ / ("1.line." + first_pid)));
  EXPECT_TRUE(fs::exists(control_ / ("2.line." + first_pid)));
  std::ofstream(control_ / "gate") << "open";
  ASSERT_TRUE(stderr_shows("app", kNavigateEntry, 2)) << stderr_of("app");
  EXPECT_EQ(last_attempt(), "{\"error\":\"Unsupported update control record\"}");
  close_and_expect_exit(app, "app");
}

TEST_F(ControlledBackend, FailedRestartShowsItsErrorAndIsRecordedAsTheAttemptsRefusal) {
  Process& app = start(install_, backend_env("fail"), "app");
  ASSERT_TRUE(stderr_shows("app", kNavigateEntry, 1)) << stderr_of("app");

  print_on_backend("1", "{\"type\":\"apply\"}\n");
  ASSERT_TRUE(error_window_of(app, "restart-failed", 60s)) << stderr_of("app");
  EXPECT_NE(stderr_of("app").find("#3054 update: Unsupported update control record\n"), std::string::npos);
  EXPECT_EQ(last_attempt(), "{\"error\":\"Запуск после обновления: restart refused by the test backend\"}");
  // A failed start on the remembered port forgets it; no backend is left.
  EXPECT_FALSE(fs::exists(data_ / "backend-port"));
  EXPECT_EQ(ready_ports().size(), 1u);
  EXPECT_TRUE(wait_until([&] { return backends_running(root_ / "backend").empty(); }));
  close_and_expect_exit(app, "app");
}

TEST_F(ControlledBackend, SignedUpdateIsInstalledAndTheBackendComesBackOnItsPort) {
  Process& app = start(install_, backend_env("gate"), "app");
  ASSERT_TRUE(stderr_shows("app", kNavigateEntry, 1)) << stderr_of("app");
  ASSERT_TRUE(backend_page_shown("first-backend"));

  // The next release: the installed resources, a health script that
  // confirms what it is asked about and a first skill, staged as the backend
  // stages it.
  const fs::path next = root_ / "next";
  const fs::path health = next / "resources/app/backend";
  fs::create_directories(next / "skills/notes");
  std::ofstream(next / "skills/notes/SKILL.md") << "# Notes\n";
  fs::copy(install_ / "resources", next / "resources", fs::copy_options::recursive);
  fs::create_directories(health);
  // The demo release ships a health script of its own: the test's replaces it.
  const auto replace = fs::copy_options::overwrite_existing;
  fs::copy_file(kSource / "tests/fixtures/health/report.js", health / "update-health.js", replace);
  fs::copy_file(kSource / "tests/fixtures/health/lib.js", health / "lib.js", replace);
  fs::copy_file(kSource / "tests/fixtures/backends/lib.js", health / "backend_lib.js", replace);
  const std::string tx = "2b7e1516-28ae-4d2a-a6ab-f7158809cf4f";
  const std::string version = "2026.1215.1";
  std::string digest = run_capture(
      std::string(SIGN_TOOL) + " next --install " + quoted(install_) + " --tx-id " + tx + " --data " + quoted(data_) +
      " --resources " + quoted(next / "resources") + " --skills " + quoted(next / "skills") + " --app-version " +
      version + " --client-version " + version + " --bootstrap " + quoted(install_ / "zelko-agent") + " --sequence 2");
  if (!digest.empty() && digest.back() == '\n') digest.pop_back();
  ASSERT_EQ(digest.size(), 64u) << digest;

  print_on_backend("apply", "{\"type\":\"apply\",\"txId\":\"" + tx + "\",\"digest\":\"" + digest + "\"}\n");
  const auto main = windows_of(app);
  ASSERT_EQ(main.size(), 1u);
  EXPECT_TRUE(screenshot_when(kInstallingBackground, main[0].x + 5, main[0].y + 5, "installing", 60s));
  std::ofstream(control_ / "gate") << "open";

  ASSERT_TRUE(stderr_shows("app", kNavigateEntry, 2)) << stderr_of("app");
  EXPECT_TRUE(backend_page_shown("updated-backend"));
  EXPECT_EQ(stderr_of("app").find("#3054"), std::string::npos) << stderr_of("app");
  EXPECT_EQ(last_attempt(), "{\"ok\":true,\"txId\":\"" + tx + "\"}");
  EXPECT_NE(read_text(install_ / "distribution.json").find("\"" + version + "\""), std::string::npos)
      << read_text(install_ / "distribution.json");
  EXPECT_NE(read_text(install_ / ".updates/committed.json").find(tx), std::string::npos)
      << read_text(install_ / ".updates/committed.json");
  EXPECT_TRUE(fs::exists(install_ / "resources/app/backend/update-health.js"));
  EXPECT_FALSE(fs::exists(install_ / ".updates/next"));
  auto ports = ready_ports();
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[1], ports[0]);
  close_and_expect_exit(app, "app");
}

}  // namespace
}  // namespace velmora
