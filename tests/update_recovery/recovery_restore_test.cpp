// Restore and retry on real files: from every point a copying or a finalize
// can stop at (killed there with SIGKILL in a child process), the old
// installation and profile come back exactly; past the commit point the
// transaction rolls forward; a restore killed at any of its own points and
// run again finishes the same; the writer fence; retry with the same and
// with another signed target.

#include <gtest/gtest.h>

#include "fixtures/error_text.hpp"
#include "platform/basics/environment.hpp"
#include "platform/processes/process_lookup.hpp"
#include "update_recovery/files/writer_fence.hpp"
#include "update_recovery/transaction/recovery_fault_points.hpp"
#include "update_recovery/transaction/recovery_transaction.hpp"
#include "update_recovery/transaction_fixtures.hpp"

namespace velmora::update_recovery {
namespace {

using namespace testing;
using velmora::testing::error_text;
using velmora::testing::read_text;

// This process as a helper records the setup program it binds.
update_state::InstallerWriter own_identity() {
  return update_recovery::observe_installer_writer(static_cast<std::uint32_t>(platform::current_process_id()))
      ->identity;
}

// The situations the crash runs cover: each profile case once, with and
// without an old installation and a receipt.
const TransactionSpec kSituations[] = {
    {.upgrade = true, .profile = ProfileCase::existing, .receipt = true},
    {.upgrade = false, .profile = ProfileCase::fresh},
    {.upgrade = true, .profile = ProfileCase::legacy_over_empty, .receipt = true},
    {.upgrade = false, .profile = ProfileCase::legacy_only},
};

std::string situation(const TransactionSpec& spec) {
  return std::string(spec.upgrade ? "upgrade, " : "fresh install, ") + profile_name(spec.profile);
}

// Kills `operation` at every reach of every point of `points` in turn, each
// time on a new transaction that `arrange` brings to the operation's start,
// then checks what a restore makes of it. Gives how many kills happened.
template <std::size_t N>
int kill_at_each_point(const TransactionSpec& spec, const std::array<std::string_view, N>& points,
                       const std::function<void(PreparedTransaction&)>& arrange,
                       const std::function<Result<void>(PreparedTransaction&)>& operation,
                       const std::function<void(PreparedTransaction&)>& afterwards) {
  int kills = 0;
  for (std::string_view point : points) {
    for (int occurrence = 1;; ++occurrence) {
      SCOPED_TRACE(std::string(point) + " #" + std::to_string(occurrence));
      PreparedTransaction f(spec);
      arrange(f);
      if (!killed_at(point, occurrence, [&] { return operation(f); })) break;
      ++kills;
      afterwards(f);
      if (::testing::Test::HasFatalFailure()) return kills;
    }
  }
  return kills;
}

// A record already removed means the transaction is over: nothing to run.
void restore_gives_old_state(PreparedTransaction& f) {
  if (fs::exists(f.record())) {
    ASSERT_EQ(error_text(restore_recovery(f.context, std::nullopt)), "");
  }
  expect_old_state(f);
}

TEST(RecoveryRestore, AfterPrepareOnlyRemovesTheRecord) {
  for (const TransactionSpec& spec : kSituations) {
    SCOPED_TRACE(situation(spec));
    PreparedTransaction f(spec);
    restore_gives_old_state(f);
    // The workspace and the data stage stay, a fresh profile in it too.
    EXPECT_TRUE(fs::exists(f.workspace / "candidate" / "resources"));
    EXPECT_EQ(fs::exists(f.stage / "new-data"), spec.profile == ProfileCase::fresh);
    EXPECT_FALSE(fs::exists(f.stage / "aborted"));
  }
}

TEST(RecoveryRestore, AfterCopyingKilledAtEachPoint) {
  for (const TransactionSpec& spec : kSituations) {
    SCOPED_TRACE(situation(spec));
    const int kills = kill_at_each_point(
        spec, kCopyingFaultPoints, [](PreparedTransaction&) {},
        [](PreparedTransaction& f) { return begin_recovery_copying(f.context); }, restore_gives_old_state);
    // Phase, raw folder, one placeholder per entry, and more.
    EXPECT_GE(kills, 6);
  }
}

TEST(RecoveryRestore, AfterCopyingAndTheSetupProgramsWrites) {
  for (const TransactionSpec& spec : kSituations) {
    SCOPED_TRACE(situation(spec));
    PreparedTransaction f(spec);
    copy_and_fill(f);
    restore_gives_old_state(f);
    // What the setup program wrote is kept aside, not deleted.
    EXPECT_EQ(read_text(f.workspace / "failed" / kExecutable), f.bootstrap);
  }
}

TEST(RecoveryRestore, AfterFinalizeKilledBeforeTheCommitPoint) {
  constexpr std::array<std::string_view, 7> kBeforeCommit = {
      "recovery.finalize-health-created",      "recovery.finalize-health-passed",
      "recovery.finalize-publications-staged", "recovery.publication-frontier-recorded",
      "recovery.finalize-publication-moved",   "recovery.finalize-receipt-recorded",
      "recovery.finalize-receipt-moved",
  };
  for (const TransactionSpec& spec : kSituations) {
    SCOPED_TRACE(situation(spec));
    FakeControl control;
    const int kills = kill_at_each_point(
        spec, kBeforeCommit, copy_and_fill,
        [&](PreparedTransaction& f) { return finalize_recovery(f.context, control.control()); },
        restore_gives_old_state);
    EXPECT_GE(kills, spec.receipt ? 7 : 5);
  }
}

TEST(RecoveryRestore, PastTheCommitPointRollsForward) {
  for (std::string_view point : {"recovery.finalize-committed", "recovery.projection-receipt-written",
                                 "recovery.projection-active-written", "recovery.projection-phase-written"}) {
    SCOPED_TRACE(point);
    PreparedTransaction f({.upgrade = true, .receipt = true});
    copy_and_fill(f);
    FakeControl control;
    ASSERT_TRUE(killed_at(point, 1, [&] { return finalize_recovery(f.context, control.control()); }));
    // The recorded setup process still runs: a roll-forward is not fenced.
    f.intent = f.on_disk();
    f.intent.writer = own_identity();
    ASSERT_EQ(f.write(), "");
    ASSERT_EQ(error_text(restore_recovery(f.context, std::nullopt)), "");
    EXPECT_TRUE(target_committed(f));
    EXPECT_FALSE(fs::exists(f.record()));
    EXPECT_EQ(read_text(f.install / kExecutable), f.bootstrap);
    EXPECT_EQ(read_text(f.data / "skill-store" / "active.json"), active_text(f));
    EXPECT_EQ(read_text(f.data / "legacy-skill-migration.json"), base::write_json(PreparedTransaction::receipt()));
    EXPECT_EQ(read_text(f.data / "conversations.json"), kConversations);
  }
}

// A transaction stopped just before its commit point, with its publications
// and receipt in the data directory: the longest restore there is.
void stopped_before_commit(PreparedTransaction& f) {
  copy_and_fill(f);
  FakeControl control;
  control.cancel_at = 4;
  ASSERT_EQ(error_text(finalize_recovery(f.context, control.control())), "Installer cancelled before commit");
}

TEST(RecoveryRestore, TakesBackTheSkillsOfALegacyBaselineToo) {
  PreparedTransaction f({.upgrade = true, .receipt = true, .legacy_baseline = true});
  stopped_before_commit(f);
  const JsonValue baseline = *base::parse_strict_json(f.seed.files.at("legacy-baseline.json"), 1 << 20);
  const std::string legacy_id = baseline.find("skills")->find("skills")->as_list()[0].find("id")->as_string();
  ASSERT_TRUE(fs::exists(f.data / "skill-store" / "packages" / legacy_id));
  restore_gives_old_state(f);
}

TEST(RecoveryRestore, KilledAtEachOfItsPointsAndRunAgain) {
  for (const TransactionSpec& spec : kSituations) {
    SCOPED_TRACE(situation(spec));
    const int kills = kill_at_each_point(
        spec, kRestoreFaultPoints, stopped_before_commit,
        [](PreparedTransaction& f) { return restore_recovery(f.context, std::nullopt); }, restore_gives_old_state);
    EXPECT_GE(kills, 8);
  }
}

TEST(RecoveryRestore, KilledTwiceAndRunAgain) {
  // A second crash inside the continued restore.
  PreparedTransaction f({.upgrade = true, .profile = ProfileCase::legacy_over_empty, .receipt = true});
  stopped_before_commit(f);
  ASSERT_TRUE(killed_at("recovery.restore-publication-taken-back", 1,
                        [&] { return restore_recovery(f.context, std::nullopt); }));
  ASSERT_TRUE(
      killed_at("recovery.restore-live-taken-out", 2, [&] { return restore_recovery(f.context, std::nullopt); }));
  restore_gives_old_state(f);
}

TEST(RecoveryRestore, Refusals) {
  struct Row {
    const char* name;
    TransactionSpec spec;
    std::function<void(PreparedTransaction&)> change;  // after the transaction stopped before its commit
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"a live entry replaced by a third object",
       {.upgrade = true},
       [](PreparedTransaction& f) {
         fs::rename(f.install / "update-seed", f.dir / "kept-seed");
         fs::create_directories(f.install / "update-seed");
       },
       "Installer live root changed identity; automatic restore refused"},
      {"a file written into the fresh profile",
       {.profile = ProfileCase::fresh},
       [](PreparedTransaction& f) { write_file(f.data / "notes.txt", "x"); },
       "New profile contains unexpected bytes"},
      {"the skill store published whole replaced by a copy",
       {.upgrade = true},
       [](PreparedTransaction& f) {
         fs::rename(f.data / "skill-store", f.dir / "kept-store");
         ASSERT_TRUE(signing::copy_tree(f.dir / "kept-store", f.data / "skill-store"));
       },
       "Recovery user metadata parent identity changed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PreparedTransaction f(row.spec);
    stopped_before_commit(f);
    row.change(f);
    EXPECT_EQ(error_text(restore_recovery(f.context, std::nullopt)), row.expected);
    EXPECT_TRUE(fs::exists(f.record()));
  }
}

TEST(RecoveryRestore, PutsInstallMetadataBackFromItsSnapshots) {
  const std::string timings = R"({"schema":1,"runs":[]})";
  for (const bool existed : {false, true}) {
    SCOPED_TRACE(existed ? "timings present at prepare" : "timings absent at prepare");
    PreparedTransaction f({.upgrade = true});
    if (existed) {
      write_file(f.install / ".updates" / "last-health-timings.json", timings);
      f.intent.metadata[1].bytes = base::encode_base64(timings);
      ASSERT_EQ(f.write(), "");
      f.install_before = f.install_tree();
    }
    copy_and_fill(f);
    write_file(f.install / ".updates" / "last-health-timings.json", R"({"schema":1,"runs":[1]})");
    restore_gives_old_state(f);
  }
}

TEST(RecoveryRestore, WriterFence) {
  const update_state::InstallerWriter self = own_identity();
  // The same id, a later start.
  const update_state::InstallerWriter other{self.pid, self.created + 1, "1" + self.start.substr(self.start.find('@'))};
  struct Row {
    const char* name;
    std::optional<update_state::InstallerWriter> observed;
    bool retry;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"the running writer itself asked to cancel", self, false, ""},
      {"nobody observed the running writer", std::nullopt, false,
       "Installer writer is still alive; rollback is fenced"},
      {"another process was observed", other, false, "Installer writer is still alive; rollback is fenced"},
      {"a new helper run retries while the writer runs", std::nullopt, true,
       "Installer writer is still alive; rollback is fenced"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PreparedTransaction f({.upgrade = true});
    f.intent.writer = self;
    ASSERT_EQ(f.write(), "");
    copy_and_fill(f);
    write_seed(f.dir / "payload", f.seed);
    const Tree during = f.install_tree();
    const auto result = row.retry ? retry_recovery(f.context, f.dir / "payload", row.observed)
                                  : restore_recovery(f.context, row.observed);
    EXPECT_EQ(error_text(result), row.expected);
    if (row.expected.empty()) {
      expect_old_state(f);
    } else {
      EXPECT_EQ(f.on_disk().phase, "copying");
      EXPECT_EQ(f.install_tree(), during);
    }
  }
}

TEST(RecoveryRetry, SameTargetRestoresAnotherIsRefused) {
  {
    PreparedTransaction f({.upgrade = true, .receipt = true});
    stopped_before_commit(f);
    write_seed(f.dir / "payload", f.seed);
    EXPECT_EQ(error_text(retry_recovery(f.context, f.dir / "payload", std::nullopt)), "");
    expect_old_state(f);
  }
  {
    PreparedTransaction f({.upgrade = true});
    copy_and_fill(f);
    SeedSpec other = installable_release();
    other.bootstrap_hash = f.context.bootstrapHash;
    other.server = "another server\n";
    write_seed(f.dir / "payload", make_seed(f.dir / "other-work", other));
    const Tree during = f.install_tree();
    EXPECT_EQ(error_text(retry_recovery(f.context, f.dir / "payload", std::nullopt)),
              "Recovery retry requires the same signed installer target");
    EXPECT_EQ(f.on_disk().phase, "copying");
    EXPECT_EQ(f.install_tree(), during);
  }
  {
    // A retry killed inside its restore, and retried again.
    PreparedTransaction f({.upgrade = true, .receipt = true});
    stopped_before_commit(f);
    write_seed(f.dir / "payload", f.seed);
    ASSERT_TRUE(killed_at("recovery.restore-backup-moved-in", 2,
                          [&] { return retry_recovery(f.context, f.dir / "payload", std::nullopt); }));
    EXPECT_EQ(error_text(retry_recovery(f.context, f.dir / "payload", std::nullopt)), "");
    expect_old_state(f);
  }
}

}  // namespace
}  // namespace velmora::update_recovery
