// Whole transactions, from prepare to the end, on real files: a fresh
// installation into an empty folder, an upgrade that keeps a saved
// conversation, and an upgrade cancelled after copying or just before its
// commit, which ends with exactly the old installation and profile.

#include <gtest/gtest.h>

#include "fixtures/error_text.hpp"
#include "update/skill_store/skill_store.hpp"
#include "update_recovery/journey_fixtures.hpp"
#include "update_recovery/model/recovery_intent.hpp"
#include "update_recovery/transaction/recovery_transaction.hpp"
#include "update_recovery/transaction_fixtures.hpp"

namespace velmora::update_recovery {
namespace {

using namespace testing;
using velmora::testing::error_text;
using velmora::testing::read_text;

TEST(RecoveryJourney, FreshInstallationIntoAnEmptyFolder) {
  PrepareFixture f(installable_release());
  ASSERT_EQ(error_text(f.prepare()), "");
  ASSERT_EQ(error_text(begin_recovery_copying(f.context)), "");
  write_release(f);
  FakeControl control;
  ASSERT_EQ(error_text(finalize_recovery(f.context, control.control())), "");
  EXPECT_TRUE(committed_to(f, f.seed));
  EXPECT_FALSE(fs::exists(f.updates() / "installer.json"));
  const JsonValue catalog = *base::parse_strict_json(f.seed.release.skills, 1 << 20);
  EXPECT_EQ(error_text(update::verify_skill_packages(f.data, catalog)), "");
  EXPECT_TRUE(fs::exists(f.data / "skill-store" / "active.json"));
}

TEST(RecoveryJourney, UpgradeKeepsASavedConversation) {
  PrepareFixture f(newer_release());
  install_committed_release(f);
  write_file(f.data / "conversations.json", kSavedConversations);
  ASSERT_EQ(error_text(f.prepare()), "");
  ASSERT_EQ(error_text(begin_recovery_copying(f.context)), "");
  write_release(f);
  FakeControl control;
  ASSERT_EQ(error_text(finalize_recovery(f.context, control.control())), "");
  EXPECT_TRUE(committed_to(f, f.seed));
  EXPECT_EQ(read_text(f.data / "conversations.json"), kSavedConversations);
  EXPECT_EQ(read_text(f.install / kExecutableName), f.bootstrap);
}

TEST(RecoveryJourney, UpgradeCancelledEndsWithTheOldInstallation) {
  struct Row {
    const char* name;
    bool finalize;  // cancelled at finalize's last probe, else right after copying
  };
  for (const Row row : {Row{"after copying", false}, Row{"just before the commit", true}}) {
    SCOPED_TRACE(row.name);
    PrepareFixture f(newer_release());
    const OldRelease old = install_committed_release(f);
    write_file(f.data / "conversations.json", kSavedConversations);
    const Tree install_before = tree_of(f.install, {".updates"});
    const std::string committed_before = read_text(f.updates() / "committed.json");
    const Tree data_before = tree_of(f.data);
    const std::string data_identity = *recovery_identity(f.data);

    ASSERT_EQ(error_text(f.prepare()), "");
    ASSERT_EQ(error_text(begin_recovery_copying(f.context)), "");
    write_release(f);
    if (row.finalize) {
      FakeControl control;
      control.cancel_at = 4;
      ASSERT_EQ(error_text(finalize_recovery(f.context, control.control())), "Installer cancelled before commit");
      EXPECT_TRUE(fs::exists(f.data / "skill-store" / "packages" / "alpha"));
    }
    // The setup program asked to cancel and is still the observed writer.
    ASSERT_EQ(error_text(restore_recovery(f.context, f.writer)), "");

    EXPECT_FALSE(fs::exists(f.updates() / "installer.json"));
    EXPECT_EQ(tree_of(f.install, {".updates"}), install_before);
    EXPECT_EQ(read_text(f.updates() / "committed.json"), committed_before);
    EXPECT_EQ(tree_of(f.data), data_before);
    EXPECT_EQ(*recovery_identity(f.data), data_identity);
    EXPECT_TRUE(committed_to(f, old.seed));
  }
}

}  // namespace
}  // namespace velmora::update_recovery
