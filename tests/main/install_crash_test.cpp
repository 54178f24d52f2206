// The installer helper killed in the middle of an upgrade. An installation of
// one signed release, with a saved conversation in its profile, is upgraded
// to a newer release by the setup tool through the real zelko-agent in its
// helper mode; the helper stops itself with SIGKILL at one named point of
// the transaction (or of the roll-back a cancel starts). Then the same setup
// runs again, and for some points the desktop is started first on the same
// installation and profile. Every one of those runs must find exactly the
// old installation and profile or exactly the new one, never a mix, and the
// conversation must still be there.
//
// Two roads lead to the new release. On the first an installed signed
// release, its profile in the data directory the environment names, keeps
// its skill set. On the second a legacy 0.5.4 installation, its profile in
// the legacy folder beside the default data directory, is replaced: the
// profile is adopted as the data directory, the new skill store and the
// conversations' migration receipt are published into it, and a roll-back
// takes all of that back.
//
// Every case installs the old release afresh (the profile's records name the
// folder they belong to, so a copy would not do); the legacy installation has
// no such records and is copied. The releases and the reference states are
// made once and kept in the build folder beside a stamp of the programs they
// were made with.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agent_harness.hpp"
#include "base/encoding/sha256.hpp"
#include "fixtures/process_probe.hpp"
#include "update_recovery/transaction/prepare_fault_points.hpp"
#include "update_recovery/transaction/recovery_fault_points.hpp"
#include "update_state/files/layout.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test_agent::differences;
using test_agent::Display;
using test_agent::kFirstPaintEntry;
using test_agent::Process;
using test_agent::quoted;
using test_agent::read_state;
using test_agent::read_text;
using test_agent::run_capture;
using test_agent::wait_until;
using test_agent::write_state;

const fs::path kSource = VELMORA_SOURCE_DIR;
// Only a fault makes a wait last this long; a busy machine never should.
constexpr std::chrono::seconds kPatience{180};

const std::string kOldVersion = "2026.1214.1";
const std::string kNewVersion = "2026.1215.1";
const std::regex kNavigateEntry("#1379: navigate ([0-9]+) ms after splash");

// The conversation the user saved before the upgrade; no outcome may lose
// or change it.
const std::string kConversations =
    R"({"activeConversationId":"saved-before-upgrade","conversations":[{"build":{"finished":true},)"
    R"("createdAt":"2026-12-14T10:00:00Z","id":"saved-before-upgrade","title":"Saved before the upgrade",)"
    R"("updatedAt":"2026-12-14T10:05:00Z"}],"version":2})";

// The road an upgrade takes.
enum class Road {
  release,  // an installed signed release; PELLOMAR_DATA_DIR names its profile
  legacy,   // a legacy 0.5.4 installation; its profile is the legacy folder beside the default data directory
};

// ---- the state that makes an installation and its profile ---------------------

// Name → digest of every file of the installation (of its updater folder only
// committed.json), of the profile (conversations, the skill store but its
// staging area) and of a legacy profile not adopted (yet, or any more). The
// folder of the copy, the times of installation and of a migration and the
// installing transaction's id are taken out first so that states of
// different copies compare; a case also checks its own committed.json.
using State = test_agent::DigestState;

std::string digest_of(const fs::path& file, const fs::path& dir) {
  if (fs::is_symlink(file)) return "link";
  if (fs::is_directory(file)) return "folder";
  std::string text = read_text(file);
  test_agent::replace_all(text, dir.string(), "<dir>");
  test_agent::blank_values(text, "installedAt", test_agent::kDigits, false, "0");
  test_agent::blank_values(text, "establishedAt", test_agent::kDigits, false, "0");
  test_agent::blank_values(text, "transactionId", test_agent::kLowerHexDigits, true, "");
  return base::sha256_hex(text);
}

State state_of(const fs::path& dir, const fs::path& data) {
  State state;
  auto walk = [&](const fs::path& root, const std::string& prefix, const std::set<std::string>& skipped) {
    if (!fs::exists(root)) return;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      const std::string name = it->path().lexically_relative(root).string();
      if (skipped.contains(name)) {
        if (it->is_directory()) it.disable_recursion_pending();
        continue;
      }
      state[prefix + name] = digest_of(it->path(), dir);
    }
  };
  walk(dir / "install", "install/", {".updates"});
  state["install/.updates/committed.json"] = fs::exists(dir / "install/.updates/committed.json")
                                                 ? digest_of(dir / "install/.updates/committed.json", dir)
                                                 : "missing";
  // What a running desktop keeps for itself (its backend's port, its window)
  // belongs to no release.
  walk(data, "data/", {"skill-store/staging", "backend-port", "window-state.json"});
  walk(update_state::layout::legacy_profile_folder(data), "legacy/", {});
  return state;
}

// ---- one copy of the prepared installation -------------------------------------

int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

class Installation {
 public:
  explicit Installation(const fs::path& dir, Road road = Road::release) : dir_(dir), road_(road) {
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "backend");
    fs::create_directories(dir_ / "fixture-control");
    for (const char* file : {"control.js", "lib.js"})
      fs::copy_file(kSource / "tests/fixtures/backends" / file, dir_ / "backend" / file);
  }
  ~Installation() {
    for (auto& p : started_) p.kill_now();
    // A passing case's copy is only disk: the matrix would otherwise keep
    // tens of megabytes per case. A failing one stays for a look.
    std::error_code ignored;
    if (!::testing::Test::HasFailure()) fs::remove_all(dir_, ignored);
  }

  fs::path install() const { return dir_ / "install"; }
  // On the legacy road the data directory is the default one below the
  // user's application data folder, where the desktop and the helper look
  // when the environment names none.
  fs::path data() const { return road_ == Road::legacy ? dir_ / "appdata" / "VelmoraAI" : dir_ / "data"; }
  fs::path legacy_profile() const { return update_state::layout::legacy_profile_folder(data()); }
  fs::path control() const { return dir_ / "control"; }

  // The setup tool installing `release`, the helper killed at `kill_point`
  // when one is given; its exit code, its report in `tag`.report.
  int setup(const std::string& tag, const fs::path& release, const std::optional<std::string>& kill_point = {},
            const std::vector<std::string>& more = {}) {
    fs::remove_all(control());
    fs::create_directories(control());
    // The helper is the release's own program, as a maker's setup program
    // runs it: the one whose hash the release names.
    std::vector<std::string> argv = {
        SETUP_TOOL,         "install",   "--install",      install().string(), "--control",
        control().string(), "--release", release.string(), "--helper",         (release / "zelko-agent").string()};
    argv.insert(argv.end(), more.begin(), more.end());
    auto environment = profile_environment();
    environment["VELMORA_KILL_AT"] = kill_point;
    environment["VELMORA_TEST_INSTALLER_DEADLINE_MS"] = std::nullopt;
    Process setup = Process::start(argv, environment, dir_ / (tag + ".stderr"));
    // The tool reports on its standard output; the harness sends that to
    // /dev/null, so the report is read back from the control folder's files.
    setup.wait_exit(kPatience);
    if (!setup.status) {
      setup.kill_now();
      return -1;
    }
    return exit_code_of(*setup.status);
  }

  // The old release installed by the setup tool, and a conversation saved
  // in its profile; an error text when that fails.
  std::string install_old(const fs::path& release) {
    if (setup("install", release) != 0) return "installing the old release failed: " + error_text();
    std::ofstream(data() / "conversations.json") << kConversations;
    return "";
  }

  // The legacy installation as its installer left it, and its profile with
  // the conversation the user saved.
  std::string install_legacy(const fs::path& legacy) {
    std::error_code error;
    fs::copy(legacy, install(), fs::copy_options::recursive, error);
    if (error) return "copying the legacy installation failed: " + error.message();
    fs::create_directories(legacy_profile());
    std::ofstream(legacy_profile() / "conversations.json") << kConversations;
    return "";
  }

  std::string install_road(const fs::path& prepared_root) {
    return road_ == Road::legacy ? install_legacy(prepared_root / "legacy/install")
                                 : install_old(prepared_root / "old");
  }

  std::string setup_stderr(const std::string& tag) const { return read_text(dir_ / (tag + ".stderr")); }

  // What the helper wrote to the setup program as its error, decoded.
  std::string error_text() const {
    const std::string bytes = read_text(control() / "error.txt");
    std::string text;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2)
      if (bytes[i + 1] == 0) text += bytes[i];
    return text;
  }

  Process& start_desktop(const std::string& tag, const Display& display) {
    auto environment = profile_environment();
    environment.insert({{"DISPLAY", display.name},
                        {"WAYLAND_DISPLAY", std::nullopt},
                        {"PELLOMAR_NODE_EXE", std::nullopt},
                        {"PELLOMAR_SERVER_JS", (dir_ / "backend/control.js").string()},
                        {"FIXTURE_CONTROL_DIR", (dir_ / "fixture-control").string()},
                        {"FIXTURE_RESTART", std::nullopt},
                        {"VELMORA_KILL_AT", std::nullopt}});
    started_.push_back(Process::start({(install() / "zelko-agent").string()}, environment, dir_ / (tag + ".stderr")));
    return started_.back();
  }

  // The backend's page was asked for and window "main" is on screen: it is
  // shown at its first paint, which on a busy machine comes after that
  // request, and a close before it finds no window to close.
  bool navigated(const std::string& tag) const {
    const std::string text = setup_stderr(tag);
    if (text.find(kFirstPaintEntry) == std::string::npos) return false;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
      if (std::regex_match(line, kNavigateEntry)) return true;
    return false;
  }

  // The start-up error window (760x480) is the program's only window.
  static bool shows_startup_error(const Process& p, const Display& display) {
    const std::string listed =
        run_capture("DISPLAY=" + display.name + " " + XWINDOWS_TOOL + " list " + std::to_string(p.pid));
    return listed.starts_with("760x480+") && listed.find('\n') == listed.size() - 1;
  }

  // Asks the program's windows to close, again while it has none mapped to
  // ask, and waits for it to end with 0.
  bool close(Process& p, const Display& display) const {
    return close_until_ended(p, display.name, XWINDOWS_TOOL, kPatience) == std::optional<int>(0);
  }

  std::vector<long> processes() const { return velmora::testing::processes_naming(dir_.string()); }

  State state() const { return state_of(dir_, data()); }

 private:
  // Where the helper and the desktop find the profile.
  std::map<std::string, std::optional<std::string>> profile_environment() const {
    if (road_ == Road::legacy) return {{"PELLOMAR_DATA_DIR", std::nullopt}, {"APPDATA", (dir_ / "appdata").string()}};
    return {{"PELLOMAR_DATA_DIR", data().string()}};
  }

  fs::path dir_;
  Road road_;
  std::deque<Process> started_;
};

// ---- the prepared installation ---------------------------------------------------

struct Prepared {
  fs::path root;                      // old/, new/, legacy/install/ and new-legacy/
  State before, after;                // the states before and after a whole upgrade of old/ to new/
  State legacy_before, legacy_after;  // the same of legacy/install/ to new-legacy/

  fs::path release(Road road) const { return root / (road == Road::legacy ? "new-legacy" : "new"); }
  const State& old_state(Road road) const { return road == Road::legacy ? legacy_before : before; }
  const State& new_state(Road road) const { return road == Road::legacy ? legacy_after : after; }
};

bool run_tool(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Signs the program in `release` and `resources` as the newer release and
// lays them out there.
bool sign_new_release(const fs::path& release, const fs::path& resources, const std::string& more = "") {
  return run_tool(std::string(SIGN_TOOL) + " seed --install " + quoted(release) + " --installed --resources " +
                  quoted(resources) + " --skills " + quoted(resources / "python/Lib/site-packages/pellomar/skills") +
                  " --app-version " + kNewVersion + " --client-version " + kNewVersion + " --bootstrap " +
                  quoted(release / "zelko-agent") + " --sequence 2" + more);
}

// The newer release: the demo release with a changed backend and a new file,
// signed with a later catalog sequence.
std::string make_new_release(const fs::path& root) {
  const fs::path release = root / "new";
  const fs::path resources = root / "new-resources";
  if (!run_tool(quoted(kSource / "scripts/make-demo.sh") + " -l -b " + quoted(VELMORA_BINARY_DIR) + " -v " +
                kNewVersion + " " + quoted(release)))
    return "make-demo.sh failed for the new release";
  fs::rename(release / "resources", resources);
  fs::remove_all(release / "update-seed");
  fs::remove(release / "distribution.json");
  std::ofstream(resources / "app/server.js", std::ios::app) << "// " << kNewVersion << "\n";
  std::ofstream(resources / "app/extra.js") << "module.exports = 'new in " << kNewVersion << "';\n";
  if (!sign_new_release(release, resources)) return "signing the new release failed";
  return "";
}

// A legacy 0.5.4 installation as its installer left it (its program, its
// resources and distribution.json; nothing committed, no update-seed), the
// seed skills that installer shipped, and the newer release whose seed
// describes that installation, so that the helper may replace it.
std::string make_legacy_road(const fs::path& root) {
  const fs::path legacy = root / "legacy";
  fs::create_directories(legacy / "install/resources/app");
  fs::create_directories(legacy / "skills/legacy");
  std::ofstream(legacy / "install/zelko-agent") << "the 0.5.4 program\n";
  std::ofstream(legacy / "install/resources/app/server.js") << "// the 0.5.4 backend\n";
  std::ofstream(legacy / "install/distribution.json") << R"({"pellomarVersion":"0.5.4","version":"0.5.4"})";
  std::ofstream(legacy / "skills/legacy/SKILL.md") << "# Legacy skill\n";
  const fs::path release = root / "new-legacy";
  fs::create_directories(release);
  fs::copy_file(root / "new/zelko-agent", release / "zelko-agent");
  if (!sign_new_release(
          release, root / "new-resources",
          " --legacy-install " + quoted(legacy / "install") + " --legacy-skills " + quoted(legacy / "skills")))
    return "signing the new release for the legacy installation failed";
  return "";
}

std::string prepare(const fs::path& root) {
  if (!run_tool(quoted(kSource / "scripts/make-demo.sh") + " -l -b " + quoted(VELMORA_BINARY_DIR) + " -v " +
                kOldVersion + " " + quoted(root / "old")))
    return "make-demo.sh failed for the old release";
  if (auto error = make_new_release(root); !error.empty()) return error;
  // The installed old release and the whole upgrade, once.
  Installation reference(root / "reference");
  if (auto error = reference.install_old(root / "old"); !error.empty()) return error;
  std::ofstream(root / "before.state") << write_state(reference.state());
  if (reference.setup("upgrade", root / "new") != 0) return "the reference upgrade failed: " + reference.error_text();
  std::ofstream(root / "after.state") << write_state(reference.state());
  // The same for the legacy road.
  if (auto error = make_legacy_road(root); !error.empty()) return error;
  Installation legacy(root / "legacy-reference", Road::legacy);
  if (auto error = legacy.install_road(root); !error.empty()) return error;
  std::ofstream(root / "legacy-before.state") << write_state(legacy.state());
  if (legacy.setup("upgrade", root / "new-legacy") != 0)
    return "the reference upgrade of the legacy installation failed: " + legacy.error_text();
  std::ofstream(root / "legacy-after.state") << write_state(legacy.state());
  return "";
}

std::string stamp() {
  std::string text;
  for (const fs::path& file : {fs::path(AGENT_EXECUTABLE), fs::path(SIGN_TOOL), fs::path(SETUP_TOOL),
                               fs::path("/proc/self/exe"), kSource / "scripts/make-demo.sh"}) {
    struct stat info {};
    ::stat(file.c_str(), &info);
    text += std::to_string(info.st_size) + ":" + std::to_string(info.st_mtim.tv_sec) + "." +
            std::to_string(info.st_mtim.tv_nsec) + ";";
  }
  return base::sha256_hex(text).substr(0, 16);
}

const fs::path kBase = fs::path(VELMORA_BINARY_DIR) / "test-output/install-crash";

// Made by the first test process that needs it; the others wait on the lock.
const Prepared* prepared(std::string& error) {
  static std::optional<Prepared> made;
  static std::string made_error;
  if (!made && made_error.empty()) {
    fs::create_directories(kBase);
    const int lock = ::open((kBase / "prepared.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ::flock(lock, LOCK_EX);
    const fs::path root = kBase / ("prepared-" + stamp());
    if (!fs::exists(root / "ready")) {
      for (auto& entry : fs::directory_iterator(kBase))
        if (entry.path().filename().string().starts_with("prepared-")) fs::remove_all(entry.path());
      made_error = prepare(root);
      if (made_error.empty()) std::ofstream(root / "ready") << "ready\n";
    }
    ::close(lock);
    if (made_error.empty())
      made = Prepared{root, read_state(read_text(root / "before.state")), read_state(read_text(root / "after.state")),
                      read_state(read_text(root / "legacy-before.state")),
                      read_state(read_text(root / "legacy-after.state"))};
  }
  error = made_error;
  return made ? &*made : nullptr;
}

// ---- the matrix ------------------------------------------------------------------

struct CrashCase {
  std::string point;
  bool reached;  // the road passes the point (the first road keeps its skill set and has no profile to move)
  bool cancel;   // the setup program cancels after copying: the kill lands in the roll-back
  bool desktop;  // the desktop starts on the killed installation before the setup runs again
  Road road = Road::release;
  // A setup run killed at this point first: the killed run is then a retry
  // of the same release, whose roll-back of the interrupted transaction the
  // kill lands in.
  std::string interrupted = {};
};

std::string case_name(const CrashCase& row) {
  std::string name =
      (row.road == Road::legacy ? "legacy_" : "") + (row.interrupted.empty() ? std::string() : "retry_") + row.point;
  for (char& c : name)
    if (c == '.' || c == '-') c = '_';
  return name;
}

void PrintTo(const CrashCase& row, std::ostream* out) {
  *out << row.point << (row.road == Road::legacy ? " (legacy)" : "") << (row.cancel ? " (cancelled)" : "")
       << (row.desktop ? " (desktop)" : "");
  if (!row.interrupted.empty()) *out << " (retrying after " << row.interrupted << ")";
}

std::vector<CrashCase> every_point() {
  std::vector<CrashCase> cases;
  // The desktop start runs for the first point of each stage and for the
  // commit; the setup run again follows every point.
  // Points this upgrade does not pass: it publishes nothing and moves no
  // profile file, so there is nothing to record or take back.
  const std::set<std::string_view> passed_by = {
      "recovery.copying-profile-moved",          "recovery.finalize-publication-moved",
      "recovery.finalize-receipt-recorded",      "recovery.finalize-receipt-moved",
      "recovery.restore-publication-taken-back", "recovery.restore-receipt-taken-back",
      "recovery.restore-profile-moved"};
  auto add = [&](const auto& points, bool cancel) {
    bool first = true;
    for (auto point : points) {
      cases.push_back(
          {std::string(point), !passed_by.contains(point), cancel, first || point == "recovery.finalize-committed"});
      first = false;
    }
  };
  add(update_recovery::kPrepareFaultPoints, false);
  add(update_recovery::kCopyingFaultPoints, false);
  add(update_recovery::kPublicationFaultPoints, false);
  add(update_recovery::kFinalizeFaultPoints, false);
  add(update_recovery::kRestoreFaultPoints, true);
  // A retry killed while it rolls the interrupted transaction back.
  cases.push_back(
      {"recovery.restore-backup-moved-in", true, false, false, Road::release, "recovery.copying-candidate-placed"});
  // The points the first road passes by, on the legacy road; the desktop
  // starts on the adopted profile that holds the new skill store and the
  // receipt, not yet committed. Only a retry rolls back publications: a
  // cancel arrives before them, and a run killed after them leaves them to
  // the next run.
  for (std::string_view point : passed_by) {
    const bool restore = point.starts_with("recovery.restore-");
    cases.push_back({std::string(point), true, false, point == "recovery.finalize-receipt-moved", Road::legacy,
                     restore ? "recovery.finalize-receipt-moved" : ""});
  }
  return cases;
}

class InstallKilledAt : public ::testing::TestWithParam<CrashCase> {};

TEST_P(InstallKilledAt, TheNextRunsFindExactlyTheOldOrTheNewInstallation) {
  const CrashCase& row = GetParam();
  std::string error;
  const Prepared* ready = prepared(error);
  ASSERT_TRUE(ready) << error;
  const State& before = ready->old_state(row.road);
  const State& after = ready->new_state(row.road);
  const fs::path release = ready->release(row.road);
  ASSERT_NE(before, after);
  ASSERT_NE(before.find(row.road == Road::legacy ? "legacy/conversations.json" : "data/conversations.json"),
            before.end());
  Installation copy(kBase / "cases" / case_name(row), row.road);
  ASSERT_EQ(copy.install_road(ready->root), "");
  ASSERT_EQ(write_state(copy.state()), write_state(before));
  const std::string old_committed = read_text(copy.install() / ".updates/committed.json");

  auto expect_old_or_new = [&](const char* when) {
    const State state = copy.state();
    EXPECT_TRUE(state == before || state == after)
        << when << ": differs from the old installation at:" << differences(state, before)
        << "\ndiffers from the new one at:" << differences(state, after);
    // The old installation's record is the very one it had, not a new one.
    if (state == before) {
      EXPECT_EQ(read_text(copy.install() / ".updates/committed.json"), old_committed) << when;
    }
    return state == after;
  };

  if (!row.interrupted.empty()) {
    copy.setup("interrupted", release, row.interrupted);
    ASSERT_NE(copy.setup_stderr("interrupted").find("test hook: SIGKILL at " + row.interrupted), std::string::npos)
        << "the first run was not killed: " << copy.setup_stderr("interrupted");
    EXPECT_TRUE(wait_until([&] { return copy.processes().empty(); }, kPatience));
  }

  // The upgrade, killed at the point.
  std::vector<std::string> more;
  if (row.cancel) more = {"--cancel-after", "copying"};
  const int killed = copy.setup("killed", release, row.point, more);
  if (!row.reached) {
    // The run never meets the point: it ends as it would without it.
    EXPECT_EQ(copy.setup_stderr("killed").find("test hook: SIGKILL at"), std::string::npos);
    EXPECT_EQ(killed, 0) << copy.error_text();
    EXPECT_EQ(expect_old_or_new("the run that passed the point by"), !row.cancel);
    return;
  }
  ASSERT_NE(copy.setup_stderr("killed").find("test hook: SIGKILL at " + row.point), std::string::npos)
      << "the helper was not killed at the point: " << copy.setup_stderr("killed");
  EXPECT_TRUE(wait_until([&] { return copy.processes().empty(); }, kPatience));

  if (row.desktop) {
    Display display;
    ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";
    const State before_start = copy.state();
    Process& desktop = copy.start_desktop("desktop", display);
    bool refused = false;
    ASSERT_TRUE(wait_until(
        [&] {
          if (copy.navigated("desktop")) return true;
          refused = Installation::shows_startup_error(desktop, display);
          return refused;
        },
        kPatience))
        << "neither the backend nor the start-up error" << display.state() << ": " << copy.setup_stderr("desktop");
    if (refused) {
      // An open transaction whose target is not committed: the start is
      // refused and changes nothing; the setup run again finishes it.
      EXPECT_TRUE(fs::exists(copy.install() / ".updates/installer.json"));
      EXPECT_TRUE(copy.state() == before_start)
          << "the refused start changed:" << differences(copy.state(), before_start);
    } else {
      expect_old_or_new("the desktop's start");
    }
    EXPECT_TRUE(copy.close(desktop, display)) << copy.setup_stderr("desktop");
    EXPECT_TRUE(wait_until([&] { return copy.processes().empty(); }, kPatience));
  }

  // The same setup again: it completes the upgrade, or refuses with its
  // error and leaves the old installation as it was.
  const int again = copy.setup("again", release);
  const bool is_new = expect_old_or_new("the setup run again");
  if (again == 0)
    EXPECT_TRUE(is_new) << "the setup run again ended with 0 but left the old release";
  else
    EXPECT_FALSE(copy.error_text().empty()) << "the setup run again failed without an error: " << again;
  EXPECT_TRUE(wait_until([&] { return copy.processes().empty(); }, kPatience));
}

INSTANTIATE_TEST_SUITE_P(EveryPoint, InstallKilledAt, ::testing::ValuesIn(every_point()),
                         [](const auto& param_info) { return case_name(param_info.param); });

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// ---- journeys a user takes -------------------------------------------------------

// Mounts a tmpfs for one test; mounted() is false where mounting is not
// allowed.
class SmallDisk {
 public:
  explicit SmallDisk(const fs::path& at) : at_(at) {
    fs::create_directories(at_);
    mounted_ = std::system(("mount -t tmpfs -o size=1g velmora-small " + quoted(at_) + " 2>/dev/null").c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) (void)std::system(("umount " + quoted(at_)).c_str());
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }
  // Leaves `spare` bytes free beyond what is used now.
  bool shrink_to_used_plus(std::uintmax_t spare) const {
    const auto used = fs::space(at_).capacity - fs::space(at_).free;
    return std::system(("mount -o remount,size=" + std::to_string(used + spare) + " " + quoted(at_)).c_str()) == 0;
  }

 private:
  fs::path at_;
  bool mounted_ = false;
};

TEST(InstallJourney, AnUpgradeKeepsTheConversationAndACancelDuringCopyingLeavesTheOldRelease) {
  std::string error;
  const Prepared* ready = prepared(error);
  ASSERT_TRUE(ready) << error;
  struct Case {
    const char* what;
    std::vector<std::string> options;
    bool upgraded;
  } cases[] = {
      {"upgrade", {}, true},
      {"cancel during copying", {"--cancel-after", "copying"}, false},
      {"setup leaving during copying", {"--exit-after", "copying"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Installation copy(kBase / "journeys" / std::string(c.what));
    ASSERT_EQ(copy.install_old(ready->root / "old"), "");
    const std::string old_committed = read_text(copy.install() / ".updates/committed.json");
    const int code = copy.setup("upgrade", ready->root / "new", std::nullopt, c.options);
    EXPECT_TRUE(wait_until([&] { return read_text(copy.control() / "released.ok") == "released"; }, kPatience));
    EXPECT_TRUE(wait_until([&] { return copy.processes().empty(); }, kPatience));
    EXPECT_EQ(code, 0) << copy.error_text();
    EXPECT_EQ(read_text(copy.data() / "conversations.json"), kConversations);
    const std::string distribution = read_text(copy.install() / "distribution.json");
    EXPECT_NE(distribution.find(c.upgraded ? kNewVersion : kOldVersion), std::string::npos) << distribution;
    const State state = copy.state();
    EXPECT_EQ(write_state(state), write_state(c.upgraded ? ready->after : ready->before))
        << "differs from the expected release at:" << differences(state, c.upgraded ? ready->after : ready->before);
    if (!c.upgraded) {
      EXPECT_EQ(read_text(copy.install() / ".updates/committed.json"), old_committed);
    }
  }
}

TEST(InstallJourney, ALegacyInstallationBecomesTheNewReleaseWithItsProfileAndConversation) {
  std::string error;
  const Prepared* ready = prepared(error);
  ASSERT_TRUE(ready) << error;
  Installation copy(kBase / "journeys" / "legacy upgrade", Road::legacy);
  ASSERT_EQ(copy.install_road(ready->root), "");
  const int code = copy.setup("upgrade", ready->release(Road::legacy));
  EXPECT_TRUE(wait_until([&] { return read_text(copy.control() / "released.ok") == "released"; }, kPatience));
  EXPECT_TRUE(wait_until([&] { return copy.processes().empty(); }, kPatience));
  ASSERT_EQ(code, 0) << copy.error_text();
  EXPECT_NE(read_text(copy.install() / "distribution.json").find(kNewVersion), std::string::npos);

  // The legacy profile is now the data directory, its conversation as saved.
  EXPECT_FALSE(fs::exists(copy.legacy_profile()));
  EXPECT_EQ(read_text(copy.data() / "conversations.json"), kConversations);
  // The receipt pins the conversation, saved without a pin, to the skill set
  // the legacy installer shipped; that set and the release's own are in the
  // profile's skill store, and the release's is the active one.
  const std::string receipt = read_text(copy.data() / "legacy-skill-migration.json");
  EXPECT_NE(receipt.find(R"("conversationIds":["saved-before-upgrade"])"), std::string::npos) << receipt;
  EXPECT_NE(receipt.find(R"("inputSha256":")" + base::sha256_hex(kConversations) + '"'), std::string::npos) << receipt;
  std::smatch legacy_set;
  ASSERT_TRUE(std::regex_search(receipt, legacy_set, std::regex(R"re("skillSetId":"([0-9a-f]{64})")re"))) << receipt;
  EXPECT_TRUE(fs::exists(copy.data() / "skill-store/sets" / (legacy_set[1].str() + ".json")));
  EXPECT_TRUE(fs::exists(copy.data() / "skill-store/packages/legacy"));
  EXPECT_TRUE(fs::exists(copy.data() / "skill-store/packages/demo"));
  const std::string active = read_text(copy.data() / "skill-store/active.json");
  EXPECT_NE(active.find(R"("skillSetId":")"), std::string::npos) << active;
  EXPECT_EQ(active.find(legacy_set[1].str()), std::string::npos) << active;
  const State state = copy.state();
  EXPECT_EQ(write_state(state), write_state(ready->legacy_after))
      << "differs from the reference upgrade at:" << differences(state, ready->legacy_after);

  // The desktop starts on the migrated profile without the helper.
  Display display;
  ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";
  Process& desktop = copy.start_desktop("desktop", display);
  EXPECT_TRUE(wait_until([&] { return copy.navigated("desktop"); }, kPatience)) << copy.setup_stderr("desktop");
  EXPECT_TRUE(copy.close(desktop, display)) << copy.setup_stderr("desktop");
  EXPECT_EQ(read_text(copy.data() / "conversations.json"), kConversations);
}

TEST(InstallJourney, AnUpgradeThatDoesNotFitIsRefusedBeforeAnythingMoves) {
  std::string error;
  const Prepared* ready = prepared(error);
  ASSERT_TRUE(ready) << error;
  SmallDisk disk(kBase / "small-disk");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs is not allowed here";
  Installation copy(kBase / "small-disk" / "case");
  ASSERT_EQ(copy.install_old(ready->root / "old"), "");
  const State before = copy.state();
  const std::string old_committed = read_text(copy.install() / ".updates/committed.json");
  // Room for a few small files, not for a second copy of the release.
  ASSERT_TRUE(disk.shrink_to_used_plus(4u << 20));
  const int code = copy.setup("upgrade", ready->root / "new");
  EXPECT_NE(code, 0);
  EXPECT_FALSE(copy.error_text().empty());
  EXPECT_FALSE(fs::exists(copy.control() / "copying.ok")) << "the upgrade started moving files";
  EXPECT_EQ(write_state(copy.state()), write_state(before));
  EXPECT_EQ(read_text(copy.install() / ".updates/committed.json"), old_committed);
  EXPECT_EQ(read_text(copy.data() / "conversations.json"), kConversations);
}

}  // namespace
}  // namespace velmora
