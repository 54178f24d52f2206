// The helper's run in this process, with the installation transactions
// replaced by recorders: which transaction each stage reaches, the rollback
// decision, the pending error, the deadline, the acknowledgements and the
// timing file. A forked child that only waits stands for the setup program.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json/reader.hpp"
#include "fixtures/temp_dir.hpp"
#include "installer_host/control_files.hpp"
#include "installer_host/error_file.hpp"
#include "installer_host/helper_fixtures.hpp"
#include "installer_host/helper_run.hpp"
#include "installer_host/installer_binding.hpp"
#include "update/context/ownership_lock.hpp"

namespace velmora::installer_host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_text;
using testing::write_text;
using namespace test;

// Transactions that record each call and succeed unless told otherwise.
struct Recorder {
  // Guards calls, because the transactions run on the helper's std::async thread while the test
  // thread reads the list through snapshot.
  std::mutex mutex;
  std::vector<std::string> calls;
  // Returned by intent_is_recovery when a leftover installer.json makes the helper ask; a case
  // sets it before start.
  bool intent_is_recovery = false;
  // When set, restore_recovery records its call and then fails with this text, so a test can see
  // how a failed rollback is reported.
  std::optional<std::string> restore_error;
  // The outer optional stays empty until prepare_installer is called; the inner one is empty when
  // that call got no baseline from the payload.
  std::optional<std::optional<base::JsonValue>> legacy_baseline;  // what prepare_installer got
  // Kept so the rollback cases can check that restore_recovery got the same writer that
  // prepare_recovery was given.
  std::optional<update_state::InstallerWriter> prepared_writer;
  std::optional<update_state::InstallerWriter> restored_writer;

  void note(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  // Returns a copy taken under the lock, so comparing it cannot race with the helper thread
  // appending a call.
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return calls;
  }

  // A step that only records its name.
  template <typename... Args>
  std::function<Result<void>(Args...)> noting(const char* name) {
    // The lambda captures this, so the recorder must outlive the transactions and the run; in the
    // fixture recorder_ is declared before transactions_ and run_, so it is destroyed after both.
    return [this, name](Args...) -> Result<void> {
      note(name);
      return ok();
    };
  }

  // Builds a fresh set of steps bound to this recorder; start takes it just before launching the
  // run, after the test has set the recorder's fields.
  InstallerTransactions transactions() {
    return InstallerTransactions{
        .intent_is_recovery = [this](const Context&) -> Result<bool> {
          note("intent_is_recovery");
          return intent_is_recovery;
        },
        .prepare_recovery =
            [this](const Context&, const fs::path&, bool, const std::optional<fs::path>&, const Writer& writer) {
              note("prepare_recovery");
              prepared_writer = writer;
              return ok();
            },
        .retry_recovery =
            [this](const Context&, const fs::path&, const std::optional<Writer>& writer) {
              // The recorded name shows whether a writer was passed, so the expected call lists
              // tell a retry with a writer from one without.
              note(writer ? "retry_recovery(writer)" : "retry_recovery");
              return ok();
            },
        .begin_recovery_copying = noting<const Context&>("begin_recovery_copying"),
        .finalize_recovery =
            [this](const Context&, const update_recovery::InstallerControl& control) {
              // Records whether the control already reported a cancel when finalize was reached.
              note(control.cancelled() ? "finalize_recovery(cancelled)" : "finalize_recovery");
              return ok();
            },
        .restore_recovery = [this](const Context&, const std::optional<Writer>& writer) -> Result<void> {
          // The writer is kept even when the rollback then fails, and an empty writer is kept as
          // empty.
          note(writer ? "restore_recovery(writer)" : "restore_recovery");
          restored_writer = writer;
          if (restore_error) return fail(*restore_error);
          return ok();
        },
        .verify_installer_target = [this](const Context&, const fs::path&) -> Result<update_state::Committed> {
          note("verify_installer_target");
          // An empty committed state, which the helper hands on to prepare_installer.
          return update_state::Committed{};
        },
        .prepare_installer =
            [this](const Context&, const update_state::Committed&, const std::optional<base::JsonValue>& baseline,
                   const fs::path&) {
              note("prepare_installer");
              legacy_baseline = baseline;
              return ok();
            },
        .begin_installer_copying = noting<const Context&>("begin_installer_copying"),
        .finalize_installer = noting<const Context&, const update_recovery::InstallerControl&>("finalize_installer"),
        .discard_prepared_intent = noting<const Context&>("discard_prepared_intent"),
    };
  }
};

// One helper run on a thread of this process, in folders of its own.
class HelperRunTest : public ::testing::Test {
 public:
  // root_ is declared first, so the temporary folder exists before the data-directory variable is
  // pointed into it; the variable's old value is restored when the fixture ends.
  HelperRunTest() : data_variable_("PELLOMAR_DATA_DIR", (root_ / "data").string()) {
    // The .updates folder must exist beforehand because tests plant intents and state there and
    // read the timing file from it.
    fs::create_directories(install() / ".updates");
    fs::create_directories(control());
    fs::create_directories(payload());
  }
  // A run that a failed expectation left waiting is ended first.
  ~HelperRunTest() override {
    // run_ is not valid when start was never called or finished() has already taken the result,
    // and then there is nothing to wait for.
    if (!run_.valid()) return;
    setup_.leave();
    run_.wait();
  }

  fs::path install() const { return root_ / "install"; }
  fs::path control() const { return root_ / "control"; }
  fs::path payload() const { return root_ / "payload"; }
  fs::path updates(const char* name) const { return install() / ".updates" / name; }

  // By default the deadline is 1800 s, which no test reaches, and the 5 ms poll keeps each of the
  // helper's rounds short.
  void start(const std::string& action, HelperTiming timing = {.deadline = 1800s, .poll = 5ms}) {
    // Kept in a member that lives as long as the run, since the thread's lambda reaches it through
    // this.
    transactions_ = recorder_.transactions();
    // The setup program's pid is passed as decimal text, the form that parse_parent_pid accepts.
    InstallerHelperArgs args{install(), control(), payload(), std::to_string(setup_.pid()), action};
    // std::launch::async forces a separate thread, so the helper polls the control folder while
    // this thread writes commands and waits for acknowledgements.
    run_ = std::async(std::launch::async,
                      [this, args, timing] { return run_installer_helper(args, transactions_, timing); });
  }

  void command(const std::string& text) { write_command(control(), text); }

  // Waits for an acknowledgement file to hold its text.
  void expect_file(std::string_view name, std::string_view bytes) {
    // wait_until gives up after kPatience; the name is streamed so a failure says which file never
    // got its text.
    EXPECT_TRUE(wait_until([&] { return file_holds(control() / name, std::string(bytes)); })) << name;
  }

  // The run's end: "" for success, else its error text.
  std::string finished() {
    if (run_.wait_for(kPatience) != std::future_status::ready) {
      ADD_FAILURE() << "the helper did not end";
      setup_.leave();
    }
    // get() leaves run_ invalid, so the destructor then skips its wait.
    auto result = run_.get();
    return result ? "" : result.error();
  }

  // A run (install or uninstall) that the setup program takes through
  // copying, finalize and release, each acknowledged.
  void run_through_release(const std::string& action) {
    // Each command waits for its acknowledgement before the next is written, because the helper
    // only takes a command when the text of the command file changes.
    start(action);
    expect_file(kReadyFile, "ready");
    command("copying");
    expect_file(kCopyingFile, "durable");
    command("finalize");
    expect_file(kFinalizeFile, "committed");
    command("release");
    EXPECT_EQ(finished(), "");
    // Read after the run has ended, when the released acknowledgement must already be in place.
    EXPECT_EQ(read_text(control() / kReleasedFile), "released");
  }

  // The stages of the timing file with their outcomes, in order.
  std::vector<std::string> timing_stages() {
    std::vector<std::string> stages;
    // The parse is limited to 1 << 20 = 1048576 bytes, far more than a few stage records need.
    auto value = base::parse_strict_json(read_text(updates("last-installer-timings.json")), 1 << 20);
    // A single "unreadable" entry makes the comparison fail with a readable message instead of
    // throwing on a bad file.
    if (!value || !value->is_list()) return {"unreadable"};
    for (const auto& record : value->as_list()) {
      const auto& object = record.as_object();
      // A record such as {"ok":false,"stage":"release"} becomes "release failed", and an ok one
      // becomes the bare stage name.
      stages.push_back(object.at("stage").as_string() + (object.at("ok").as_bool() ? "" : " failed"));
    }
    return stages;
  }

  testing::TempDir root_;
  ScopedVariable data_variable_;
  // Forked when the fixture is built; its pid is the setup program the helper is bound to.
  StandInSetup setup_;
  Recorder recorder_;
  InstallerTransactions transactions_;
  std::future<Result<void>> run_;
};

// With no installer.json left in .updates, the install takes only the recovery transaction:
// prepare, copying and finalize, and no rollback.
TEST_F(HelperRunTest, AFullInstallGoesThroughTheRecoveryTransactionAndEndsReleased) {
  run_through_release("install");
  EXPECT_EQ(recorder_.snapshot(),
            (std::vector<std::string>{"prepare_recovery", "begin_recovery_copying", "finalize_recovery"}));
  ASSERT_TRUE(recorder_.prepared_writer);
  // The writer names the setup process by its pid; a non-zero created value shows that a creation
  // time was filled in as well.
  EXPECT_EQ(recorder_.prepared_writer->pid, static_cast<std::uint32_t>(setup_.pid()));
  EXPECT_NE(recorder_.prepared_writer->created, 0u);
  EXPECT_EQ(timing_stages(), (std::vector<std::string>{"prepare", "copying", "finalize", "release"}));
  EXPECT_FALSE(fs::exists(control() / kErrorFileName));
  // The timing file is compact, its members in key order.
  EXPECT_EQ(read_text(updates("last-installer-timings.json")).rfind("[{\"elapsedMs\":", 0), 0u);
  // Sorted keys put ok before stage, so the last record must end with ok true and stage release
  // and close the list.
  EXPECT_NE(read_text(updates("last-installer-timings.json")).find(",\"ok\":true,\"stage\":\"release\"}]"),
            std::string::npos);
}

TEST_F(HelperRunTest, AcknowledgementsReplaceAHardLinkInTheirPlaceWithoutWritingThroughIt) {
  // Another name of someone's file at an acknowledgement's name: O_NOFOLLOW
  // does not stop a hard link, so only a new file put in its place keeps
  // that file's bytes.
  const fs::path victim = root_ / "victim";
  write_text(victim, "someone's data");
  // All four acknowledgement names become further links to victim, which raises its link count to
  // 5.
  for (std::string_view name : {kReadyFile, kCopyingFile, kFinalizeFile, kReleasedFile})
    fs::create_hard_link(victim, control() / name);
  run_through_release("install");
  EXPECT_EQ(read_text(victim), "someone's data");
  // A count back at 1 shows that each name was replaced by a new file instead of being written
  // through.
  EXPECT_EQ(fs::hard_link_count(victim), 1u);
  // Nothing but the files of the protocol is left in the control folder.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(control())) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  // No temporary files are left from the replacements; command remains because the test wrote it.
  EXPECT_EQ(names, (std::vector<std::string>{"command", "copying.ok", "finalize.ok", "ready.ok", "released.ok"}));
}

// What each way of leaving before a successful finalize rolls back.
TEST(HelperRollback, TheEndOfTheSetupProgramDecidesTheRollback) {
  // One way the run can end before a successful finalize, with the transaction calls that way must
  // produce.
  struct Case {
    const char* what;
    const char* action;
    const char* intent;  // content of a leftover installer.json, or none
    bool recovery_intent;
    std::vector<std::string> commands;  // each waited on before the end
    bool cancel;                        // else the setup program exits
    std::vector<std::string> calls;
  } cases[] = {
      {"cancel right after ready",
       "install",
       nullptr,
       false,
       {},
       true,
       {"prepare_recovery", "restore_recovery(writer)"}},
      {"exit right after ready", "install", nullptr, false, {}, false, {"prepare_recovery", "restore_recovery"}},
      {"cancel after copying",
       "install",
       nullptr,
       false,
       {"copying"},
       true,
       {"prepare_recovery", "begin_recovery_copying", "restore_recovery(writer)"}},
      {"a schema-1 intent is discarded",
       "install",
       "{}",
       false,
       {"copying"},
       false,
       {"intent_is_recovery", "verify_installer_target", "prepare_installer", "begin_installer_copying",
        "discard_prepared_intent"}},
      {"an earlier recovery is retried, then a new one prepared",
       "install",
       "{}",
       true,
       {},
       true,
       {"intent_is_recovery", "retry_recovery", "prepare_recovery", "restore_recovery(writer)"}},
      {"nothing after a finalize",
       "install",
       nullptr,
       false,
       {"copying", "finalize"},
       true,
       {"prepare_recovery", "begin_recovery_copying", "finalize_recovery"}},
      {"nothing for an uninstall", "uninstall", nullptr, false, {"copying"}, true, {}},
      {"nothing for an uninstall whose setup exits", "uninstall", nullptr, false, {}, false, {}},
  };
  // TEST cannot be repeated per case, so each case builds its own fixture; TestBody must be
  // overridden because it is pure virtual in ::testing::Test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    struct Run : HelperRunTest {
      void TestBody() override {}
    } run;
    // Set before start, so the recorder's answer is in place when the helper asks after finding
    // installer.json.
    run.recorder_.intent_is_recovery = c.recovery_intent;
    // A leftover installer.json makes the helper ask intent_is_recovery first: false takes the
    // schema-1 installer path, true retries the earlier recovery before preparing a new one.
    if (c.intent) write_text(run.updates("installer.json"), c.intent);
    run.start(c.action);
    run.expect_file(kReadyFile, "ready");
    for (const std::string& command : c.commands) {
      run.command(command);
      // copying is acknowledged with "durable" in the copying file, and finalize with "committed"
      // in the finalize file.
      run.expect_file(command == "copying" ? kCopyingFile : kFinalizeFile,
                      command == "copying" ? "durable" : "committed");
    }
    // A cancel passes the writer to restore_recovery, while a setup program that exits does not,
    // as the first two cases show.
    if (c.cancel)
      run.command("terminal-cancel");
    else
      run.setup_.leave();
    // Every one of these ends counts as success and leaves the released acknowledgement.
    EXPECT_EQ(run.finished(), "");
    EXPECT_EQ(run.recorder_.snapshot(), c.calls);
    EXPECT_EQ(read_text(run.control() / kReleasedFile), "released");
    // In the exit cases restored_writer is empty and the comparison is skipped.
    if (run.recorder_.restored_writer) {
      EXPECT_EQ(run.recorder_.restored_writer, run.recorder_.prepared_writer);
    }
  }
}

TEST_F(HelperRunTest, AFailedRollbackIsReportedAndNothingIsReleased) {
  // The text includes non-ASCII characters, so the check of the rollback error file covers the
  // UTF-16 encoding of more than ASCII.
  recorder_.restore_error = "Рollback refused: ☃";
  start("install");
  expect_file(kReadyFile, "ready");
  command("terminal-cancel");
  // The rollback's error becomes the run's error, although the cancel itself was a valid command.
  EXPECT_EQ(finished(), *recorder_.restore_error);
  EXPECT_EQ(read_text(control() / kRollbackErrorFile), utf16le_with_bom(*recorder_.restore_error));
  // A failed rollback leaves no released acknowledgement.
  EXPECT_FALSE(fs::exists(control() / kReleasedFile));
}

TEST_F(HelperRunTest, AfterACommandErrorOnlyTheErrorIsRewrittenUntilTheSetupProgramLeaves) {
  const std::string premature = "Invalid installer control command or premature release";
  start("install");
  expect_file(kReadyFile, "ready");
  // A release before any finalize is an invalid command and turns into the pending error.
  command("release");  // before any finalize
  expect_file(kErrorFileName, utf16le_with_bom(premature));
  // A later valid command is not carried out while an error is pending.
  command("copying");
  // The error file is rewritten while the error is pending: once removed, it
  // comes back, and the copying command is never carried out.
  fs::remove(control() / kErrorFileName);
  expect_file(kErrorFileName, utf16le_with_bom(premature));
  fs::remove(control() / kErrorFileName);
  expect_file(kErrorFileName, utf16le_with_bom(premature));
  // A cancel is still heard with an error pending, and it rolls back.
  command("terminal-cancel");
  // The run ends with the pending error even though the rollback succeeded and the release was
  // acknowledged.
  EXPECT_EQ(finished(), premature);
  EXPECT_EQ(recorder_.snapshot(), (std::vector<std::string>{"prepare_recovery", "restore_recovery(writer)"}));
  EXPECT_FALSE(fs::exists(control() / kCopyingFile));
  EXPECT_EQ(read_text(control() / kReleasedFile), "released");
  // The release stage is recorded as failed because of the pending error; the ignored copying
  // command left no stage.
  EXPECT_EQ(timing_stages(), (std::vector<std::string>{"prepare", "release failed"}));
}

TEST_F(HelperRunTest, ACommandIsCarriedOutWhenItsTextChangesAndOnlyExactTextIsACommand) {
  start("install");
  expect_file(kReadyFile, "ready");
  command("copying");
  expect_file(kCopyingFile, "durable");
  // The same text again is no new command; a different one is.
  fs::remove(control() / kCopyingFile);
  command("copying");
  command("finalize");
  expect_file(kFinalizeFile, "committed");
  // The second identical copying text produced no acknowledgement, while finalize, a changed text,
  // did.
  EXPECT_FALSE(fs::exists(control() / kCopyingFile));
  // copying after finalize is a new text again and is carried out, which is why
  // begin_recovery_copying appears twice.
  command("copying");
  expect_file(kCopyingFile, "durable");
  // A line break makes it another text: no command at all.
  command("copying\n");
  expect_file(kErrorFileName, utf16le_with_bom("Invalid installer control command or premature release"));
  setup_.leave();
  EXPECT_EQ(finished(), "Invalid installer control command or premature release");
  EXPECT_EQ(recorder_.snapshot(), (std::vector<std::string>{"prepare_recovery", "begin_recovery_copying",
                                                            "finalize_recovery", "begin_recovery_copying"}));
  // The refused text is recorded as the failed stage unknown-control.
  EXPECT_EQ(timing_stages(),
            (std::vector<std::string>{"prepare", "copying", "finalize", "copying", "unknown-control failed"}));
}

TEST_F(HelperRunTest, APassedDeadlineBecomesThePendingErrorAndCancelStillRollsBack) {
  // A 50 ms deadline passes within a few rounds, with no command ever written.
  start("install", {.deadline = 50ms, .poll = 5ms});
  expect_file(kReadyFile, "ready");
  expect_file(kErrorFileName, utf16le_with_bom(kTimedOutText));
  // Written after the deadline has passed, so it is not carried out: begin_recovery_copying never
  // appears.
  command("copying");  // too late
  command("terminal-cancel");
  EXPECT_EQ(finished(), kTimedOutText);
  // The cancel still rolls back the recovery that was prepared.
  EXPECT_EQ(recorder_.snapshot(), (std::vector<std::string>{"prepare_recovery", "restore_recovery(writer)"}));
  EXPECT_EQ(read_text(control() / kReleasedFile), "released");
}

TEST_F(HelperRunTest, AfterAFinalizeTheDeadlineStillEndsTheRunWithoutRollback) {
  // Written before the helper starts, the command is taken in the helper's
  // first round, before the deadline however late this test would notice
  // ready.ok on a busy machine; the recorder's finalize accepts it at once.
  command("finalize");
  start("install", {.deadline = 300ms, .poll = 5ms});
  expect_file(kReadyFile, "ready");
  expect_file(kFinalizeFile, "committed");
  expect_file(kErrorFileName, utf16le_with_bom(kTimedOutText));
  // The setup program exits instead of cancelling; after a finalize that leads to no restore call.
  setup_.leave();
  EXPECT_EQ(finished(), kTimedOutText);
  EXPECT_EQ(recorder_.snapshot(), (std::vector<std::string>{"prepare_recovery", "finalize_recovery"}));
  EXPECT_EQ(read_text(control() / kReleasedFile), "released");
}

TEST_F(HelperRunTest, ThePayloadsLegacyBaselineIsHandedToASchemaOnePrepare) {
  struct Case {
    const char* what;
    // Content of the payload's legacy-baseline.json, or none when no such file is written.
    std::optional<std::string> file;
    std::string error;
    std::optional<std::string> handed;  // the value's "schema" text
  } cases[] = {
      {"none", std::nullopt, "", std::nullopt},
      {"a baseline", std::string(R"({"schema":1})"), "", std::string("1")},
      {"one byte over 8 MiB", std::string(8388608, ' ') + "1", "JSON size limit", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    struct Run : HelperRunTest {
      void TestBody() override {}
    } run;
    // An installer.json with intent_is_recovery left false takes the schema-1 path, which is the
    // one that calls prepare_installer.
    write_text(run.updates("installer.json"), "{}");
    if (c.file) write_text(run.payload() / "legacy-baseline.json", *c.file);
    run.start("install");
    // An empty expected error means the run must get as far as ready.
    if (c.error.empty()) {
      run.expect_file(kReadyFile, "ready");
      run.setup_.leave();
      EXPECT_EQ(run.finished(), "");
      ASSERT_TRUE(run.recorder_.legacy_baseline);
      // The inner value is present only when the payload held a baseline file.
      EXPECT_EQ(run.recorder_.legacy_baseline->has_value(), c.handed.has_value());
      if (c.handed) {
        EXPECT_EQ((*run.recorder_.legacy_baseline)->as_object().at("schema").as_u64(), 1u);
      }
    } else {
      EXPECT_EQ(run.finished(), c.error);
      // An oversized baseline fails during preparation, so ready is never acknowledged.
      EXPECT_FALSE(fs::exists(run.control() / kReadyFile));
      // The only record is the prepare stage, marked failed.
      EXPECT_EQ(run.timing_stages(), (std::vector<std::string>{"prepare failed"}));
    }
  }
}

TEST_F(HelperRunTest, AnUninstallClearsUpdaterStateButItsOwnLock) {
  write_text(updates("committed.json"), "{}");
  // On a case-sensitive file system OWNER.LOCK is a name of its own and is cleared like any other
  // file; only the run's own owner.lock remains.
  write_text(updates("OWNER.LOCK"), "");
  // A nested folder shows that the clean-up removes whole trees, not only top-level files.
  fs::create_directories(install() / ".updates" / "health" / "deep");
  write_text(install() / ".updates" / "health" / "deep" / "x", "x");
  run_through_release("uninstall");
  std::vector<std::string> left;
  for (auto& entry : fs::directory_iterator(install() / ".updates")) left.push_back(entry.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"last-installer-timings.json", "owner.lock"}));
  // The run's records are written again once the clean-up is done.
  EXPECT_EQ(timing_stages(), (std::vector<std::string>{"prepare", "copying", "finalize", "release"}));
  // An uninstall calls none of the installation transactions.
  EXPECT_TRUE(recorder_.snapshot().empty());
}

TEST(UninstallGuard, LeftoverRecoveryStateRefusesTheUninstall) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& updates)> plant;
    bool refused;
  } cases[] = {
      {"nothing", [](const fs::path&) {}, false},
      {"committed state only", [](const fs::path& u) { write_text(u / "committed.json", "{}"); }, false},
      {"a journal", [](const fs::path& u) { write_text(u / "journal.json", "{}"); }, true},
      {"an installer intent", [](const fs::path& u) { write_text(u / "installer.json", "{}"); }, true},
      {"a dangling link named journal.json",
       [](const fs::path& u) { fs::create_symlink(u / "absent", u / "journal.json"); }, true},
      {"a folder named installer.json", [](const fs::path& u) { fs::create_directory(u / "installer.json"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    struct Run : HelperRunTest {
      void TestBody() override {}
    } run;
    // Planted before start, so the helper's first check already sees it.
    c.plant(run.install() / ".updates");
    run.start("uninstall");
    if (c.refused) {
      // A refused uninstall writes neither ready nor released.
      EXPECT_EQ(run.finished(), "Finish updater/installer recovery before uninstall");
      EXPECT_FALSE(fs::exists(run.control() / kReadyFile));
      EXPECT_FALSE(fs::exists(run.control() / kReleasedFile));
    } else {
      run.expect_file(kReadyFile, "ready");
      run.setup_.leave();
      EXPECT_EQ(run.finished(), "");
    }
  }
}

TEST_F(HelperRunTest, ALinkInsideUpdatesStopsTheUninstallCleanUp) {
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  write_text(outside / "keep", "keep");
  // A link to a folder outside .updates, which the clean-up must not follow.
  fs::create_directory_symlink(outside, install() / ".updates" / "tx");
  start("uninstall");
  expect_file(kReadyFile, "ready");
  // For an uninstall, finalize starts the clean-up, which meets the link and refuses.
  command("finalize");
  // The refusal names the link's full path.
  const std::string refusal = "Reparse update path: " + (install() / ".updates" / "tx").string();
  expect_file(kErrorFileName, utf16le_with_bom(refusal));
  setup_.leave();
  EXPECT_EQ(finished(), refusal);
  // The file behind the link keeps its bytes.
  EXPECT_EQ(read_text(outside / "keep"), "keep");
  // The refused finalize is not acknowledged.
  EXPECT_FALSE(fs::exists(control() / kFinalizeFile));
}

TEST(HelperOwnership, TheLegacyProfileIsLockedOnlyWhileTheDataDirectoryIsNotOverridden) {
  struct Case {
    const char* what;
    std::optional<std::string> variable;  // "data" stands for a folder of the run
    bool locked;
  } cases[] = {
      {"unset", std::nullopt, true},
      {"empty counts as unset", std::string(), true},
      {"set", std::string("data"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    struct Run : HelperRunTest {
      void TestBody() override {}
    } run;
    // Without the variable the data directory is VelmoraAI in APPDATA.
    ScopedVariable appdata("APPDATA", run.root_.path().string());
    // Declared after run, this variable is destroyed first and restores the value that the fixture
    // itself set.
    ScopedVariable variable("PELLOMAR_DATA_DIR",
                            c.variable == "data" ? std::optional((run.root_ / "data").string()) : c.variable);
    fs::create_directories(run.root_ / "local.zelko.gui");
    run.start("install");
    run.expect_file(kReadyFile, "ready");
    // A second lock on the profile folder fails only while the helper holds it.
    auto second = update::lock_profile_dir(run.root_ / "local.zelko.gui");
    EXPECT_EQ(!second.has_value(), c.locked) << (second ? "" : second.error());
    // Replacing a successful lock with a failure releases the test's own lock, so the relock after
    // the run is not blocked by it.
    second = Result<update::OwnershipLock>(fail("dropped"));
    run.setup_.leave();
    EXPECT_EQ(run.finished(), "");
    // Released: the profile can be locked again.
    EXPECT_TRUE(update::lock_profile_dir(run.root_ / "local.zelko.gui").has_value());
  }
}

TEST(InstallerCancelled, AGoneSetupOrTheExactCancelText) {
  // A single control folder serves all cases, so each case removes the previous command first.
  testing::TempDir control;
  struct Case {
    const char* what;
    std::optional<std::string> command;
    bool leave;
    bool cancelled;
  } cases[] = {
      {"running, no command", std::nullopt, false, false},
      {"running, copying", std::string("copying"), false, false},
      {"running, cancel", std::string("terminal-cancel"), false, true},
      {"running, cancel with a line break", std::string("terminal-cancel\n"), false, false},
      {"gone", std::nullopt, true, true},
  };
  for (const auto& c : cases) {
    StandInSetup setup;
    auto binding = bind_installer_process(static_cast<std::uint32_t>(setup.pid()));
    ASSERT_TRUE(binding) << binding.error();
    fs::remove(control / "command");
    if (c.command) write_command(control.path(), *c.command);
    // The setup process is killed before the query, so a gone process counts as cancelled even
    // with no command.
    if (c.leave) setup.leave();
    // Only the exact text terminal-cancel is a cancel; with a trailing newline it is not one.
    EXPECT_EQ(installer_cancelled(*binding, control.path()), c.cancelled) << c.what;
    EXPECT_EQ(setup_process_gone(*binding), c.leave) << c.what;
  }
}

TEST(ParentPid, DecimalWithAnOptionalPlus) {
  struct Case {
    std::string text;
    std::string error;
    std::uint32_t value;
  } cases[] = {
      {"42", "", 42},
      {"+42", "", 42},
      {"4294967295", "", 4294967295u},
      {"", "cannot parse integer from empty string", 0},
      {"+", "invalid digit found in string", 0},
      {"-1", "invalid digit found in string", 0},
      {" 1", "invalid digit found in string", 0},
      {"1 ", "invalid digit found in string", 0},
      {"++1", "invalid digit found in string", 0},
      {"4294967296", "number too large to fit in target type", 0},
      {"99999999999x", "number too large to fit in target type", 0},
  };
  for (const auto& c : cases) {
    auto parsed = parse_parent_pid(c.text);
    EXPECT_EQ(parsed ? "" : parsed.error(), c.error) << c.text;
    if (parsed) {
      EXPECT_EQ(*parsed, c.value) << c.text;
    }
  }
}

}  // namespace
}  // namespace velmora::installer_host
