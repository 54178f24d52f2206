// The real program in its installer-helper mode, driven by the setup tool
// (velmora-setup) or by this test standing in for a setup program: exit
// codes, the exact bytes of every control file, the locks that keep a second
// helper or a desktop away, and the deadline.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "backend/data_dir.hpp"
#include "base/encoding/sha256.hpp"
#include "fixtures/temp_dir.hpp"
#include "installer_host/error_file.hpp"
#include "installer_host/helper_fixtures.hpp"
#include "update/context/open_context.hpp"
#include "update/context/ownership_lock.hpp"
#include "update/trust/trust.hpp"
#include "update/verification/verified_target.hpp"
#include "update_installer/installer_flow.hpp"

namespace velmora::installer_host {
namespace {

namespace fs = std::filesystem;
using namespace test;
using testing::read_text;
using testing::write_text;

// Paths of the built agent executable and the setup tool, fixed at compile time through these
// macros.
const std::string kAgent = AGENT_EXECUTABLE;
const std::string kSetupTool = SETUP_TOOL;

// An installation folder with updater state, a data directory and a control
// folder, under a name that is not ASCII so that error texts naming it take
// more than one byte per character.
class HelperExecutableTest : public ::testing::Test {
 public:
  // root_ is declared before the two variables, so the folder exists before their initializers
  // build paths from it; reordering the fields would break that. The deadline variable is given
  // std::nullopt here, and only the deadline test sets it, to 200. An empty committed.json makes
  // the folder an installation that already has updater state.
  HelperExecutableTest()
      : data_variable_("PELLOMAR_DATA_DIR", (root_ / "data").string()),
        deadline_variable_("VELMORA_TEST_INSTALLER_DEADLINE_MS", std::nullopt) {
    fs::create_directories(install() / ".updates");
    write_text(install() / ".updates" / "committed.json", "{}");
    fs::create_directories(control());
  }

  fs::path install() const { return root_ / "Прога ☃"; }
  fs::path control() const { return root_ / "control"; }
  fs::path data() const { return root_ / "data"; }

  // Builds the helper's command line from the switch and exactly five arguments: installation,
  // control folder, payload, setup pid and action. control_dir replaces the fixture's control
  // folder when one is given.
  std::vector<std::string> helper_args(const std::string& pid, const std::string& action,
                                       std::optional<fs::path> control_dir = std::nullopt) const {
    return {kAgent,
            "--installer-helper",
            install().string(),
            control_dir.value_or(control()).string(),
            (root_ / "payload").string(),
            pid,
            action};
  }

  // error.txt holds UTF-16LE bytes with a byte order mark, so callers compare it against
  // utf16le_with_bom of the expected text.
  std::string error_file() const { return read_text(control() / "error.txt"); }

  testing::TempDir root_;
  ScopedVariable data_variable_;
  ScopedVariable deadline_variable_;
};

TEST_F(HelperExecutableTest, WithoutFiveArgumentsAfterTheSwitchItEndsWithTwoAndWritesNothing) {
  // Zero, four and six arguments after the switch, around the required five. Each must end with
  // code 2 before the control folder is touched.
  const std::vector<std::vector<std::string>> cases = {
      {kAgent, "--installer-helper"},
      {kAgent, "--installer-helper", install().string(), control().string(), "payload", "1"},
      {kAgent, "--installer-helper", install().string(), control().string(), "payload", "1", "uninstall", "x"},
  };
  for (const auto& args : cases) {
    Child helper(args, root_ / "out");
    // The argument count tells the failing case apart in the output.
    EXPECT_EQ(helper.exit_code(), 2) << args.size();
    EXPECT_TRUE(fs::is_empty(control())) << args.size();
  }
}

TEST_F(HelperExecutableTest, StartUpRefusalsReachTheSetupProgramAsUtf16WithByteOrderMark) {
  StandInSetup setup;
  const std::string live = std::to_string(setup.pid());
  // A setup program that has ended but was not yet reaped by its parent.
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_TRUE(wait_until([&] {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(ended), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == ended;
  }));
  // This folder serves the last case, whose control folder lies inside the installation.
  fs::create_directories(install() / "control");
  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {"mode in other letter case", helper_args(live, "Install"), "Invalid installer helper mode"},
      {"bad mode before a bad pid", helper_args("x", "remove"), "Invalid installer helper mode"},
      {"empty pid", helper_args("", "uninstall"), "cannot parse integer from empty string"},
      {"negative pid", helper_args("-1", "uninstall"), "invalid digit found in string"},
      {"pid with a space", helper_args(" 1", "uninstall"), "invalid digit found in string"},
      {"pid too large", helper_args("4294967296", "uninstall"), "number too large to fit in target type"},
      {"pid 0", helper_args("0", "uninstall"), "Cannot observe the installer process"},
      {"an ended setup program", helper_args(std::to_string(ended), "uninstall"), "Installer writer already exited"},
      {"control folder inside the installation", helper_args(live, "uninstall", install() / "control"),
       "Installer helper/control must be outside the install root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Argument index 3 is the control folder: agent, switch, installation, control.
    const fs::path control_dir = c.args[3];
    // A leftover error.txt from the previous case is removed so each case reads only its own.
    fs::remove(control_dir / "error.txt");
    Child helper(c.args, root_ / "out");
    EXPECT_EQ(helper.exit_code(), 1);
    EXPECT_EQ(read_text(control_dir / "error.txt"), utf16le_with_bom(c.error));
    EXPECT_FALSE(fs::exists(control_dir / "ready.ok"));
  }
  ::waitpid(ended, nullptr, 0);
}

// The setup tool's report, one line each, as it saw the run.
std::vector<std::string> report_lines(const fs::path& file) {
  // Splits on '\n' only, so a final line without a newline is not returned.
  std::vector<std::string> lines;
  std::string text = read_text(file), line;
  for (char c : text) {
    if (c != '\n') {
      line += c;
      continue;
    }
    // The pid and the control folder change from run to run.
    if (line.rfind("helper: ", 0) != 0 && line.rfind("control: ", 0) != 0) lines.push_back(line);
    line.clear();
  }
  return lines;
}

TEST_F(HelperExecutableTest, TheSetupToolUninstallsThroughTheWholeProtocol) {
  // A transaction folder with a file in it shows that uninstall removes nested updater state too.
  fs::create_directories(install() / ".updates" / "tx");
  write_text(install() / ".updates" / "tx" / "x", "x");
  Child setup({kSetupTool, "uninstall", "--install", install().string(), "--control", control().string()},
              root_ / "report");
  EXPECT_EQ(setup.exit_code(), 0) << read_text(root_ / "report");
  // The protocol order: ready, copying acknowledged as durable, finalize as committed, release as
  // released, then the helper's exit and the removal.
  EXPECT_EQ(report_lines(root_ / "report"),
            (std::vector<std::string>{"ready.ok: ready", "command: copying", "copying.ok: durable", "command: finalize",
                                      "finalize.ok: committed", "command: release", "released.ok: released",
                                      "helper exit: 0", "removed: " + install().string()}));
  // Each acknowledgement holds exactly its word; no error was reported.
  const std::pair<const char*, const char*> acknowledgements[] = {
      {"ready.ok", "ready"}, {"copying.ok", "durable"}, {"finalize.ok", "committed"}, {"released.ok", "released"}};
  // Each file holds just its word, with no newline.
  for (const auto& [file, bytes] : acknowledgements) EXPECT_EQ(read_text(control() / file), bytes) << file;
  EXPECT_FALSE(fs::exists(control() / "error.txt"));
  EXPECT_FALSE(fs::exists(install()));
}

// A helper that never answers: the setup tool gives up after its patience
// and ends it rather than waiting for it for ever.
TEST_F(HelperExecutableTest, TheSetupToolEndsAHelperThatNeverAnswers) {
  const fs::path silent = root_ / "silent-helper";
  // Its output is not the test's: left alive, it would hold ctest's pipe.
  write_text(silent, "#!/bin/sh\nexec sleep 300 >/dev/null 2>&1\n");
  // owner_all includes execute, which the setup tool needs to start the script as its helper.
  fs::permissions(silent, fs::perms::owner_all);
  // --patience 1 sets how long the setup tool waits for ready.ok before it kills the helper.
  Child setup({kSetupTool, "uninstall", "--install", install().string(), "--control", control().string(), "--helper",
               silent.string(), "--patience", "1"},
              root_ / "report");
  EXPECT_EQ(setup.exit_code(), std::optional<int>(1)) << read_text(root_ / "report");
  // The run ends after these two lines, with no acknowledgement at all.
  EXPECT_EQ(report_lines(root_ / "report"),
            (std::vector<std::string>{"no ready.ok: gave up waiting", "helper killed"}));
}

TEST_F(HelperExecutableTest, ASetupProgramThatCancelsOrLeavesEarlyEndsAnUninstallWithoutError) {
  struct Case {
    const char* option;
    const char* step;
  } cases[] = {{"--cancel-after", "ready"},
               {"--exit-after", "ready"},
               {"--cancel-after", "copying"},
               {"--exit-after", "copying"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.option) + " " + c.step);
    // Files from the previous case are cleared so its acknowledgements cannot satisfy this one.
    for (auto& entry : fs::directory_iterator(control())) fs::remove(entry.path());
    Child setup(
        {kSetupTool, "uninstall", "--install", install().string(), "--control", control().string(), c.option, c.step},
        root_ / "report");
    EXPECT_EQ(setup.exit_code(), 0) << read_text(root_ / "report");
    // The helper may still be releasing after its setup program left.
    EXPECT_TRUE(wait_until([&] { return file_holds(control() / "released.ok", "released"); }));
    // Leaving or cancelling after ready or copying means finalize is never acknowledged.
    EXPECT_FALSE(fs::exists(control() / "finalize.ok"));
    EXPECT_FALSE(fs::exists(control() / "error.txt"));
    // The uninstall was not carried out: the updater state is still there.
    EXPECT_TRUE(fs::exists(install() / ".updates" / "committed.json"));
    // Only with --cancel-after must the report end with the helper's exit code 0.
    if (std::string(c.option) == "--cancel-after") {
      const auto lines = report_lines(root_ / "report");
      EXPECT_EQ(lines.back(), "helper exit: 0");
    }
  }
}

// What a running desktop (or another helper) holds on the same installation
// or profile keeps the helper out at start-up.
TEST_F(HelperExecutableTest, TheLocksOfADesktopOrAnotherHelperRefuseTheStart) {
  StandInSetup setup;
  struct Holder {
    const char* what;
    std::function<std::optional<std::string>(HelperExecutableTest&)> hold;  // the refusal expected
  };
  // The lambdas store what they hold in these optionals, declared outside them, so each hold lasts
  // through the helper's start and is dropped after its case.
  std::optional<update::UpdaterContext> desktop;
  std::optional<backend::DataDirGuard> guard;
  std::optional<update::OwnershipLock> profile;
  std::optional<Child> first;
  const Holder holders[] = {
      {"a desktop on the installation and data directory",
       [&](HelperExecutableTest& t) -> std::optional<std::string> {
         auto trust = update::load_embedded_trust();
         // A desktop-mode context on the same installation and data directory, with a
         // committed-state check that always succeeds.
         auto opened = update::open_updater_context(t.install(), t.data(), *trust, std::string(64, '0'),
                                                    update::ContextMode::desktop,
                                                    [](const update::UpdaterContext&) -> Result<void> { return ok(); });
         if (!opened) return "cannot open: " + opened.error();
         desktop.emplace(std::move(*opened));
         // The refusal names the installation's lock file beside it under root_ and ends with the
         // system's reason, which varies, so only this prefix is expected.
         return "Update ownership unavailable: " + (t.root_ / ".Прога ☃.installer.lock").string() + ": ";
       }},
      {"a desktop's claim on the data directory",
       [&](HelperExecutableTest& t) -> std::optional<std::string> {
         fs::create_directories(t.data());
         // The data-directory guard alone, with no updater context, is enough to refuse the
         // helper.
         auto held = backend::acquire_data_dir_guard(t.data());
         if (!held) return "cannot claim: " + held.error();
         guard.emplace(std::move(*held));
         return "A desktop instance already owns data directory " + t.data().string() +
                ". Close it before starting another instance.";
       }},
      {"another helper on the same installation",
       [&](HelperExecutableTest& t) -> std::optional<std::string> {
         // The first helper gets its own control folder so its files do not mix with those of the
         // helper that is refused.
         fs::create_directories(t.root_ / "first-control");
         first.emplace(t.helper_args(std::to_string(setup.pid()), "uninstall", t.root_ / "first-control"),
                       t.root_ / "first-out");
         // While the first helper sits at ready it holds the installation's ownership lock.
         if (!wait_until([&] { return file_holds(t.root_ / "first-control" / "ready.ok", "ready"); }))
           return "the first helper never got ready";
         return "Update ownership unavailable: " + (t.root_ / ".Прога ☃.installer.lock").string() + ": ";
       }},
  };
  for (const auto& holder : holders) {
    SCOPED_TRACE(holder.what);
    fs::remove(control() / "error.txt");
    // The hold is taken before the helper starts, so the helper sees it at start-up.
    const std::optional<std::string> expected = holder.hold(*this);
    ASSERT_TRUE(expected);
    Child helper(helper_args(std::to_string(setup.pid()), "uninstall"), root_ / "out");
    EXPECT_EQ(helper.exit_code(), 1);
    const std::string written = error_file();
    // The lock's own reason (the system's text) follows the path.
    EXPECT_EQ(written.substr(0, utf16le_with_bom(*expected).size()), utf16le_with_bom(*expected));
    EXPECT_FALSE(fs::exists(control() / "ready.ok"));
    // Releasing each hold before the next case keeps it from refusing that case for the wrong
    // reason. The first helper must end with 0 after terminal-cancel.
    desktop.reset();
    guard.reset();
    if (first) {
      write_command(root_ / "first-control", "terminal-cancel");
      EXPECT_EQ(first->exit_code(), 0);
      first.reset();
    }
  }
  // Nothing held any more: the same start now gets ready.
  Child helper(helper_args(std::to_string(setup.pid()), "uninstall"), root_ / "out");
  EXPECT_TRUE(wait_until([&] { return file_holds(control() / "ready.ok", "ready"); }));
  setup.leave();
  EXPECT_EQ(helper.exit_code(), 0);
}

TEST_F(HelperExecutableTest, TheLegacyProfileLockKeepsTheHelperOutUnlessTheDataDirectoryIsOverridden) {
  StandInSetup setup;
  // APPDATA points at root_ and the data-directory override is removed, so the helper falls back
  // to the profile folder under root_, which is locked just below.
  ScopedVariable appdata("APPDATA", root_.path().string());
  ScopedVariable unset("PELLOMAR_DATA_DIR", std::nullopt);
  auto profile = update::lock_profile_dir(root_ / "local.zelko.gui");
  ASSERT_TRUE(profile) << profile.error();
  Child refused(helper_args(std::to_string(setup.pid()), "uninstall"), root_ / "out");
  EXPECT_EQ(refused.exit_code(), 1);
  // The profile's lock file sits beside the profile folder under root_, with a leading dot and a
  // .desktop.lock suffix.
  const std::string lock_path = (root_ / ".local.zelko.gui.desktop.lock").string();
  EXPECT_EQ(error_file().substr(0, utf16le_with_bom("Update ownership unavailable: " + lock_path).size()),
            utf16le_with_bom("Update ownership unavailable: " + lock_path));

  // With the override back, the helper no longer consults the locked profile and starts.
  ScopedVariable overridden("PELLOMAR_DATA_DIR", data().string());
  Child started(helper_args(std::to_string(setup.pid()), "uninstall"), root_ / "out");
  EXPECT_TRUE(wait_until([&] { return file_holds(control() / "ready.ok", "ready"); }));
  setup.leave();
  EXPECT_EQ(started.exit_code(), 0);
}

TEST_F(HelperExecutableTest, APassedDeadlineIsReportedUntilTheSetupProgramCancels) {
  StandInSetup setup;
  // A 200 ms deadline, read by the helper, expires soon after ready.
  ScopedVariable deadline("VELMORA_TEST_INSTALLER_DEADLINE_MS", "200");
  Child helper(helper_args(std::to_string(setup.pid()), "uninstall"), root_ / "out");
  const std::string timed_out = utf16le_with_bom("Installer timed out; close it before retrying the same signed setup");
  EXPECT_TRUE(wait_until([&] { return file_holds(control() / "ready.ok", "ready"); }));
  EXPECT_TRUE(wait_until([&] { return file_holds(control() / "error.txt", timed_out); }));
  write_command(control(), "copying");  // ignored: the error is pending
  // Only terminal-cancel ends a helper whose error is pending. It still exits 1 and still writes
  // released.ok, and copying.ok never appears.
  write_command(control(), "terminal-cancel");
  EXPECT_EQ(helper.exit_code(), 1);
  EXPECT_EQ(error_file(), timed_out);
  EXPECT_EQ(read_text(control() / "released.ok"), "released");
  EXPECT_FALSE(fs::exists(control() / "copying.ok"));
}

// A signed demo release laid out by scripts/make-demo.sh, made once for the
// install tests: the setup tool copies it and hands its update-seed to the
// helper as the payload.
class HelperInstallTest : public HelperExecutableTest {
 public:
  // The demo release is built once for the suite into a heap TempDir kept until TearDownTestSuite.
  // made_ records whether the build succeeded, so each test can fail with the build log.
  static void SetUpTestSuite() {
    release_root_ = new testing::TempDir;
    const std::string command = "bash '" + std::string(VELMORA_SOURCE_DIR) + "/scripts/make-demo.sh' -b '" +
                                std::string(VELMORA_BINARY_DIR) + "' '" + release().string() + "' >'" +
                                (release_root_->path() / "log").string() + "' 2>&1";
    made_ = std::system(command.c_str()) == 0;
  }
  static void TearDownTestSuite() {
    delete release_root_;
    release_root_ = nullptr;
  }
  static fs::path release() { return release_root_->path() / "release"; }

  // The base constructor already wrote .updates/committed.json, so the whole folder is removed to
  // make the install a fresh one.
  void SetUp() override {
    ASSERT_TRUE(made_) << read_text(release_root_->path() / "log");
    // A fresh installation folder: nothing there yet.
    fs::remove_all(install());
  }

  // Only install mode gets --release. The extra options are appended last, after the folders.
  std::vector<std::string> setup_args(const std::string& mode, std::vector<std::string> more = {}) const {
    std::vector<std::string> args = {kSetupTool,         mode,        "--install",
                                     install().string(), "--control", control().string()};
    if (mode == "install") args.insert(args.end(), {"--release", release().string()});
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  // The four entries of an installation, as they stand.
  std::vector<std::string> installed_entries() const {
    // symlink_status counts an entry even when it is a symlink whose target is gone.
    std::vector<std::string> present;
    for (const char* name : {"zelko-agent", "resources", "distribution.json", "update-seed"})
      if (fs::exists(fs::symlink_status(install() / name))) present.push_back(name);
    return present;
  }

  void clear_control() {
    for (auto& entry : fs::directory_iterator(control())) fs::remove(entry.path());
  }

 private:
  static inline testing::TempDir* release_root_ = nullptr;
  static inline bool made_ = false;
};

TEST_F(HelperInstallTest, TheSetupToolInstallsTheDemoReleaseIntoAFreshFolderAndUninstallsIt) {
  Child setup(setup_args("install"), root_ / "report");
  // Installing copies a whole release, so the wait uses kInstallPatience rather than the default.
  EXPECT_EQ(setup.exit_code(kInstallPatience), 0) << read_text(root_ / "report");
  auto lines = report_lines(root_ / "report");
  // The demo release holds ten files for the setup tool to copy before finalize.
  EXPECT_EQ(lines, (std::vector<std::string>{"ready.ok: ready", "command: copying", "copying.ok: durable",
                                             "copied: 10 files", "command: finalize", "finalize.ok: committed",
                                             "command: release", "released.ok: released", "helper exit: 0"}))
      << read_text(root_ / "report");
  const std::pair<const char*, const char*> acknowledgements[] = {
      {"ready.ok", "ready"}, {"copying.ok", "durable"}, {"finalize.ok", "committed"}, {"released.ok", "released"}};
  for (const auto& [file, bytes] : acknowledgements) EXPECT_EQ(read_text(control() / file), bytes) << file;
  EXPECT_FALSE(fs::exists(control() / "error.txt"));

  // The release is installed and committed; the transaction's intent is gone.
  EXPECT_EQ(installed_entries(),
            (std::vector<std::string>{"zelko-agent", "resources", "distribution.json", "update-seed"}));
  EXPECT_EQ(read_text(install() / "zelko-agent"), read_text(release() / "zelko-agent"));
  EXPECT_EQ(read_text(install() / "distribution.json"), read_text(release() / "distribution.json"));
  // A committed installation keeps committed.json, but installer.json, the transaction's intent,
  // is gone once it commits.
  EXPECT_TRUE(fs::exists(install() / ".updates" / "committed.json"));
  EXPECT_FALSE(fs::exists(install() / ".updates" / "installer.json"));
  EXPECT_TRUE(fs::exists(data() / "skill-store" / "active.json"));
  const std::string timings = read_text(install() / ".updates" / "last-installer-timings.json");
  // Each of the four stages must have its own successful entry in the timings file.
  for (const char* stage : {"prepare", "copying", "finalize", "release"})
    EXPECT_NE(timings.find(std::string("\"ok\":true,\"stage\":\"") + stage + "\"}"), std::string::npos) << timings;

  // The install's acknowledgements are cleared so they cannot satisfy the uninstall's waits.
  clear_control();
  Child uninstall(setup_args("uninstall"), root_ / "report");
  EXPECT_EQ(uninstall.exit_code(kInstallPatience), 0) << read_text(root_ / "report");
  EXPECT_EQ(report_lines(root_ / "report").back(), "removed: " + install().string());
  EXPECT_FALSE(fs::exists(install()));
}

// A setup program that cancels or leaves before the finalize leaves no part
// of the release behind: the folder is as it was before the run.
TEST_F(HelperInstallTest, LeavingOrCancellingBeforeTheFinalizeRollsTheInstallationBack) {
  struct Case {
    const char* option;
    const char* step;
  } cases[] = {{"--cancel-after", "ready"},
               {"--cancel-after", "copying"},
               {"--exit-after", "ready"},
               {"--exit-after", "copying"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.option) + " " + c.step);
    // Each case starts from an empty installation and an empty control folder.
    fs::remove_all(install());
    clear_control();
    Child setup(setup_args("install", {c.option, c.step}), root_ / "report");
    EXPECT_EQ(setup.exit_code(kInstallPatience), 0) << read_text(root_ / "report");
    // The helper may still be rolling back after the setup program ends, so the check waits for
    // released.ok.
    EXPECT_TRUE(wait_until([&] { return file_holds(control() / "released.ok", "released"); }, kInstallPatience))
        << read_text(root_ / "report");
    EXPECT_FALSE(fs::exists(control() / "error.txt")) << read_text(control() / "error.txt");
    EXPECT_FALSE(fs::exists(control() / "rollback-error.txt"));
    // No entry of the release remains, and neither the commit record nor the intent is left.
    EXPECT_TRUE(installed_entries().empty());
    EXPECT_FALSE(fs::exists(install() / ".updates" / "committed.json"));
    EXPECT_FALSE(fs::exists(install() / ".updates" / "installer.json"));
  }
}

// An installation that an earlier helper prepared as a schema-1 intent is
// continued through that intent's own copying and finalize.
TEST_F(HelperInstallTest, ASchemaOneIntentLeftBehindIsCarriedToItsCommit) {
  // The block's context is destroyed when it ends, so the helper started later can take the
  // installation.
  fs::create_directories(install());
  fs::create_directories(data());
  {
    // What the earlier run left: the intent "prepared" for the same signed
    // release, written with the same program's hash and the locks held.
    const std::string hash = base::sha256_hex(read_text(kAgent));
    auto context = update::open_updater_context(install(), data(), *update::load_embedded_trust(), hash,
                                                update::ContextMode::installer, update::check_committed_state);
    ASSERT_TRUE(context) << context.error();
    auto target = update_installer::verify_installer_target(*context, release() / "update-seed");
    ASSERT_TRUE(target) << target.error();
    // The intent is prepared with the release's legacy-skills folder and then left without copying
    // or finalize.
    auto prepared = update_installer::prepare_installer(*context, *target, std::nullopt,
                                                        release() / "update-seed" / "legacy-skills");
    ASSERT_TRUE(prepared) << prepared.error();
  }
  const std::string intent = read_text(install() / ".updates" / "installer.json");
  // The test relies on the intent being schema 1.
  ASSERT_NE(intent.find("\"schema\":1"), std::string::npos) << intent;

  Child setup(setup_args("install"), root_ / "report");
  // On failure the helper's error.txt is shown together with the report.
  EXPECT_EQ(setup.exit_code(kInstallPatience), 0) << read_text(root_ / "report") << read_text(control() / "error.txt");
  EXPECT_EQ(read_text(control() / "finalize.ok"), "committed");
  EXPECT_EQ(read_text(control() / "released.ok"), "released");
  EXPECT_EQ(installed_entries(),
            (std::vector<std::string>{"zelko-agent", "resources", "distribution.json", "update-seed"}));
  EXPECT_TRUE(fs::exists(install() / ".updates" / "committed.json"));
  EXPECT_FALSE(fs::exists(install() / ".updates" / "installer.json"));
  // No recovery transaction ran.
  EXPECT_FALSE(fs::exists(install() / ".updates" / "installer-recovery"));
}

}  // namespace
}  // namespace velmora::installer_host
