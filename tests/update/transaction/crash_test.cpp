// Crash safety of the update transaction: a real apply in a child process is
// killed with SIGKILL at every named point between the journal write and the
// end of the cleanup (and inside a roll-back), a fresh process recovers the
// journal, and the installation must then hold exactly the old or exactly
// the new release: resources, distribution.json, committed.json, the active
// skill set and the packages, with no transaction folder left behind.

#include <gtest/gtest.h>

#include <string>

#include "fixtures/temp_dir.hpp"
#include "install_fixture.hpp"
#include "platform/basics/environment.hpp"
#include "platform/basics/pipe_io.hpp"
#include "platform/files/files.hpp"
#include "platform/processes/process.hpp"
#include "prepared_installation.hpp"
#include "update/transaction/fault_points.hpp"

namespace velmora::update {
namespace {

namespace fs = std::filesystem;
using testing::kTxId;
using velmora::testing::read_text;
using velmora::testing::TempDir;

struct DriverRun {
  platform::ExitStatus status;
  std::string output;
};

DriverRun run_driver(const std::vector<std::string>& args) {
  platform::SpawnRequest request{VELMORA_CRASH_DRIVER, args, "", platform::environment_entries()};
  auto spawned = platform::spawn_in_job(request);
  if (!spawned) {
    ADD_FAILURE() << spawned.error().text;
    return {};
  }
  spawned->pipes.stdin_write.reset();
  auto output = platform::read_at_most(spawned->pipes.stdout_read, 1 << 20);
  auto status = spawned->child.wait();
  if (!status) {
    ADD_FAILURE() << status.error();
    return {};
  }
  return {*status, output ? *output : output.error().text()};
}

bool killed(const DriverRun& run) { return !run.status.code && run.status.signal == 9; }

class CrashBase : public testing::PreparedInstallation {
 protected:
  // Recovers in a fresh process, then checks the installation from this one.
  void recover_and_expect(const testing::TestRelease& expected, const testing::TestRelease& other) {
    const DriverRun recovery = run_driver({"recover", dir.path().string()});
    ASSERT_EQ(recovery.status.code, 0) << recovery.output;
    {
      // The context holds the installation's locks: closed before the next run.
      auto context = testing::open_test_context(dir.path());
      ASSERT_TRUE(context) << context.error();
      auto state = testing::check_installed(dir.path(), *context, expected);
      EXPECT_TRUE(state) << state.error();
      EXPECT_FALSE(testing::check_installed(dir.path(), *context, other));
      const fs::path updates = context->installRoot / ".updates";
      for (const char* gone : {"journal.json", "next", "tx/previous"}) EXPECT_FALSE(fs::exists(updates / gone)) << gone;
      EXPECT_FALSE(fs::exists(updates / "health" / kTxId));
      EXPECT_FALSE(fs::exists(context->dataRoot / "skill-store/staging" / kTxId));
    }
    // A second recovery finds nothing left to do.
    const DriverRun again = run_driver({"recover", dir.path().string()});
    EXPECT_EQ(again.status.code, 0) << again.output;
  }

  std::string last_attempt() const { return read_text(dir / "install/.updates/last-attempt.json"); }
};

class CrashAt : public CrashBase, public ::testing::WithParamInterface<std::string_view> {};

using CommitCrash = CrashAt;

TEST_P(CommitCrash, RecoveryLeavesExactlyOldOrNew) {
  const std::string point(GetParam());
  const DriverRun run = run_driver({"apply", dir.path().string(), point});
  ASSERT_TRUE(killed(run)) << "not killed at " << point << ": " << run.output;

  // committed.json is the commit point: from there on the update stands.
  const auto committed_at = std::find(kCommitFaultPoints.begin(), kCommitFaultPoints.end(), "transaction.committed");
  const bool committed = std::find(kCommitFaultPoints.begin(), kCommitFaultPoints.end(), GetParam()) >= committed_at;
  recover_and_expect(committed ? fresh : old, committed ? old : fresh);

  const std::string tx(kTxId);
  if (!committed) {
    EXPECT_FALSE(fs::exists(dir / "install/.updates/last-attempt.json")) << last_attempt();
  } else if (point == "transaction.cleanup-journal-removed") {
    EXPECT_FALSE(fs::exists(dir / "install/.updates/last-attempt.json")) << last_attempt();
  } else if (point == "transaction.last-attempt-written") {
    EXPECT_EQ(last_attempt(), R"({"ok":true,"txId":")" + tx + R"("})");
  } else {
    EXPECT_EQ(last_attempt(), R"({"ok":true,"recovered":true,"txId":")" + tx + R"("})");
  }
}

INSTANTIATE_TEST_SUITE_P(EveryPoint, CommitCrash, ::testing::ValuesIn(kCommitFaultPoints), [](const auto& param_info) {
  std::string name(param_info.param.substr(param_info.param.find('.') + 1));
  for (char& c : name)
    if (c == '-') c = '_';
  return name;
});

using RollbackCrash = CrashAt;

TEST_P(RollbackCrash, RecoveryFinishesTheRollBack) {
  const std::string point(GetParam());
  const DriverRun run = run_driver({"apply", dir.path().string(), point, "fail-health"});
  ASSERT_TRUE(killed(run)) << "not killed at " << point << ": " << run.output;
  recover_and_expect(old, fresh);
  // The failed release's tree was set aside, never lost or mixed in.
  EXPECT_EQ(read_text(dir / "install/.updates/failed" / kTxId / "resources/app/server.js"), "new server\n");
  EXPECT_FALSE(fs::exists(dir / "install/.updates/last-attempt.json")) << last_attempt();
}

INSTANTIATE_TEST_SUITE_P(EveryPoint, RollbackCrash, ::testing::ValuesIn(kRollbackFaultPoints),
                         [](const auto& param_info) {
                           std::string name(param_info.param.substr(param_info.param.find('.') + 1));
                           for (char& c : name)
                             if (c == '-') c = '_';
                           return name;
                         });

// Points of the file layer inside the transaction's steps: just before a
// state file's temporary copy is renamed over it, before a folder rename,
// and in the middle of a tree removal.
struct FileLayerCrash {
  const char* name;
  const char* point;
  bool committed;  // the commit point was passed
  bool started;    // a journal had been written
};

class FileLayerCrashAt : public CrashBase, public ::testing::WithParamInterface<FileLayerCrash> {};

TEST_P(FileLayerCrashAt, RecoveryLeavesExactlyOldOrNew) {
  const FileLayerCrash& row = GetParam();
  const DriverRun run = run_driver({"apply", dir.path().string(), row.point});
  ASSERT_TRUE(killed(run)) << "not killed at " << row.point << ": " << run.output;
  if (row.started) {
    recover_and_expect(row.committed ? fresh : old, row.committed ? old : fresh);
    return;
  }
  // No journal yet: nothing to recover, the staged release waits untouched.
  const DriverRun recovery = run_driver({"recover", dir.path().string()});
  ASSERT_EQ(recovery.status.code, 0) << recovery.output;
  auto context = testing::open_test_context(dir.path());
  ASSERT_TRUE(context) << context.error();
  auto state = testing::check_installed(dir.path(), *context, old);
  EXPECT_TRUE(state) << state.error();
  EXPECT_TRUE(fs::exists(dir / "install/.updates/next/resources/app/extra.js"));
}

INSTANTIATE_TEST_SUITE_P(
    Points, FileLayerCrashAt,
    ::testing::Values(FileLayerCrash{"first_journal_rename", "rename@journal.json#1", false, false},
                      FileLayerCrash{"moving_resources_aside", "rename@resources#1", false, true},
                      FileLayerCrash{"moving_staged_resources_in", "rename@resources#2", false, true},
                      FileLayerCrash{"probing_journal_rename", "rename@journal.json#2", false, true},
                      FileLayerCrash{"distribution_rename", "rename@distribution.json#1", false, true},
                      FileLayerCrash{"committed_rename", "rename@committed.json#1", false, true},
                      FileLayerCrash{"active_set_rename", "rename@active.json#1", true, true},
                      FileLayerCrash{"inside_previous_removal", "unlink@server.js#1", true, true},
                      FileLayerCrash{"inside_staging_removal", "unlink@SKILL.md#1", true, true},
                      FileLayerCrash{"journal_removal", "unlink@journal.json#1", true, true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(CrashDriver, ReportsAPointThatIsNeverReached) {
  TempDir dir;
  auto prepared = testing::prepare_update(dir.path());
  ASSERT_TRUE(prepared) << prepared.error();
  const DriverRun run = run_driver({"apply", dir.path().string(), "transaction.no-such-point"});
  EXPECT_EQ(run.status.code, 3) << run.output;
  EXPECT_EQ(run.output, "ok\n");
}

}  // namespace
}  // namespace velmora::update
