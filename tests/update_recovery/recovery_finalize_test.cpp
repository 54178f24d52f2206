// Finalize on real files: the happy path to committed.json and the
// projection into the data directory; each refusal before the commit point
// with what it leaves, and the restore that then gives back exactly the old
// installation and profile; a finalize repeated after a crash past the
// commit point.

#include <gtest/gtest.h>

#include "fixtures/error_text.hpp"
#include "update/skill_store/skill_store.hpp"
#include "update_recovery/transaction/recovery_fault_points.hpp"
#include "update_recovery/transaction/recovery_transaction.hpp"
#include "update_recovery/transaction_fixtures.hpp"
#include "update_state/records/state_files.hpp"

namespace velmora::update_recovery {
namespace {

using namespace testing;
using velmora::testing::error_text;
using velmora::testing::read_text;

TEST(RecoveryFinalize, CommitsAndProjectsTheTarget) {
  struct Row {
    TransactionSpec spec;
  };
  const Row rows[] = {
      {{.upgrade = false, .profile = ProfileCase::fresh}},
      {{.upgrade = true, .profile = ProfileCase::existing, .receipt = true}},
      {{.upgrade = true, .profile = ProfileCase::legacy_over_empty, .receipt = true}},
      {{.upgrade = false, .profile = ProfileCase::legacy_only}},
      {{.upgrade = true, .profile = ProfileCase::existing, .legacy_baseline = true}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.spec.upgrade ? "upgrade, " : "fresh install, ") + profile_name(row.spec.profile));
    PreparedTransaction f(row.spec);
    copy_and_fill(f);
    FakeControl control;
    ASSERT_EQ(error_text(finalize_recovery(f.context, control.control())), "");

    EXPECT_TRUE(target_committed(f));
    EXPECT_FALSE(fs::exists(f.record()));
    EXPECT_EQ(read_text(f.install / kExecutable), f.bootstrap);
    // The skill store of the data directory holds the target and names it active.
    const JsonValue catalog = *base::parse_strict_json(f.seed.release.skills, 1 << 20);
    EXPECT_EQ(error_text(update::verify_skill_packages(f.data, catalog)), "");
    // A legacy baseline's skills are published beside the target's.
    if (row.spec.legacy_baseline) {
      const JsonValue baseline = *base::parse_strict_json(f.seed.files.at("legacy-baseline.json"), 1 << 20);
      EXPECT_EQ(error_text(update::verify_skill_packages(f.data, *baseline.find("skills"))), "");
    }
    EXPECT_EQ(read_text(f.data / "skill-store" / "active.json"), active_text(f));
    // The health check ran once, on a store staged for it.
    EXPECT_EQ(control.health_runs, 1);
    EXPECT_EQ(control.health_workspace, f.stage / "health");
    ASSERT_TRUE(control.expected);
    EXPECT_EQ(control.expected->find("skillStore")->as_string(), (f.stage / "health" / "skill-store").string());
    EXPECT_EQ(control.expected->find("skillSetId")->as_string(), f.intent.target.skillSetId);
    EXPECT_EQ(*update_state::read_json_file(f.stage / "health" / "expected.json"), *control.expected);
    // The profile kept what it held and gained only the transaction's files.
    EXPECT_EQ(recovery_identity(f.data).value_or("absent"), f.intent.dataIdentity);
    for (const auto& [path, content] : f.profile_before) EXPECT_EQ(tree_of(f.data)[path], content) << path;
    if (row.spec.receipt) {
      EXPECT_EQ(read_text(f.data / "legacy-skill-migration.json"), base::write_json(PreparedTransaction::receipt()));
    } else {
      EXPECT_FALSE(fs::exists(f.data / "legacy-skill-migration.json"));
    }
  }
}

TEST(RecoveryFinalize, RefusalsBeforeTheCommitPointAreUndoneByRestore) {
  struct Row {
    const char* name;
    std::function<void(PreparedTransaction&, FakeControl&)> arrange;
    std::string expected;     // a "{install}" in it stands for the installation folder
    std::string phase_after;  // of the record finalize leaves
    bool published;           // the skill store is in the data directory afterwards
    bool health_folder;       // <data stage>/health exists afterwards
  };
  const std::string cancelled = "Installer cancelled before commit";
  const auto cancel_at = [](int probe) {
    return [probe](PreparedTransaction&, FakeControl& c) { c.cancel_at = probe; };
  };
  const std::vector<Row> rows = {
      {"finalize before copying", nullptr, "Recovery finalize requires copying intent", "prepared", false, false},
      {"cancelled at the first probe", cancel_at(1), cancelled, "copying", false, false},
      {"cancelled after the health check", cancel_at(2), cancelled, "copying", false, true},
      {"cancelled after the second verification", cancel_at(3), cancelled, "copying", false, true},
      {"cancelled just before the commit", cancel_at(4), cancelled, "publishing", true, true},
      {"health check failed",
       [](PreparedTransaction&, FakeControl& c) { c.health_error = "Health refused: incomplete checks"; },
       "Health refused: incomplete checks", "copying", false, true},
      {"health script changed the release",
       [](PreparedTransaction& f, FakeControl& c) {
         c.during_health = [&f] { write_file(f.install / "resources" / "app" / "late.js", "x"); };
       },
       "Unexpected update inventory entry", "copying", false, true},
      {"release incomplete", [](PreparedTransaction& f, FakeControl&) { fs::remove(f.install / "distribution.json"); },
       "{install}/distribution.json: No such file or directory (os error 2)", "copying", false, false},
      {"health folder left by an earlier finalize",
       [](PreparedTransaction& f, FakeControl&) { fs::create_directories(f.stage / "health"); },
       "File exists (os error 17)", "copying", false, true},
  };
  for (const bool upgrade : {false, true}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(upgrade ? "upgrade: " : "fresh install: ") + row.name);
      PreparedTransaction f({.upgrade = upgrade, .profile = ProfileCase::existing, .receipt = true});
      FakeControl control;
      // Without an arrangement finalize comes before copying.
      if (row.arrange) {
        copy_and_fill(f);
        row.arrange(f, control);
      }
      std::string expected = row.expected;
      if (const auto at = expected.find("{install}"); at != std::string::npos)
        expected.replace(at, 9, f.install.string());
      EXPECT_EQ(error_text(finalize_recovery(f.context, control.control())), expected);
      EXPECT_FALSE(target_committed(f));
      EXPECT_EQ(f.on_disk().phase, row.phase_after);
      EXPECT_EQ(fs::exists(f.data / "skill-store"), row.published);
      EXPECT_EQ(fs::exists(f.data / "legacy-skill-migration.json"), row.published);
      EXPECT_EQ(fs::exists(f.stage / "health"), row.health_folder);

      ASSERT_EQ(error_text(restore_recovery(f.context, std::nullopt)), "");
      expect_old_state(f);
      if (row.published) {
        EXPECT_TRUE(fs::exists(f.stage / "aborted" / "0"));
        EXPECT_TRUE(fs::exists(f.stage / "aborted-receipt.json"));
      }
    }
  }
}

TEST(RecoveryFinalize, RepeatedAfterACrashPastTheCommitPoint) {
  // Killed right after committed.json: a second finalize completes the projection.
  {
    PreparedTransaction f({.upgrade = true, .receipt = true});
    copy_and_fill(f);
    FakeControl first;
    ASSERT_TRUE(
        killed_at("recovery.finalize-committed", 1, [&] { return finalize_recovery(f.context, first.control()); }));
    EXPECT_TRUE(target_committed(f));
    EXPECT_TRUE(fs::exists(f.record()));
    FakeControl again;
    EXPECT_EQ(error_text(finalize_recovery(f.context, again.control())), "");
    EXPECT_EQ(again.health_runs, 0);
    EXPECT_FALSE(fs::exists(f.record()));
    EXPECT_EQ(read_text(f.data / "skill-store" / "active.json"), active_text(f));
  }
  // Killed after active.json: finalize now refuses the changed metadata, and
  // a restore rolls forward instead of back.
  {
    PreparedTransaction f({.upgrade = true});
    copy_and_fill(f);
    FakeControl first;
    ASSERT_TRUE(killed_at("recovery.projection-active-written", 1,
                          [&] { return finalize_recovery(f.context, first.control()); }));
    FakeControl again;
    EXPECT_EQ(error_text(finalize_recovery(f.context, again.control())),
              "User metadata changed outside this installer transaction");
    EXPECT_EQ(error_text(restore_recovery(f.context, std::nullopt)), "");
    EXPECT_FALSE(fs::exists(f.record()));
    EXPECT_TRUE(target_committed(f));
    EXPECT_EQ(read_text(f.install / kExecutable), f.bootstrap);
  }
}

}  // namespace
}  // namespace velmora::update_recovery
