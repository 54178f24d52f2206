// Copying on real files: the live entries go aside, the placeholders take
// their places, the profile folder becomes the data directory; and each
// refusal, with what it leaves behind.

#include <gtest/gtest.h>

#include <algorithm>

#include "fixtures/error_text.hpp"
#include "update_recovery/transaction/recovery_transaction.hpp"
#include "update_recovery/transaction_fixtures.hpp"

namespace velmora::update_recovery {
namespace {

using namespace testing;
using velmora::testing::error_text;
using velmora::testing::read_text;

// Maps a missing entry to "absent", so a live path, a raw backup and an intent's optional original
// identity can all be compared as plain strings.
std::string identity_at(const fs::path& path) { return recovery_identity(path).value_or("absent"); }

// Covers all eight pairs of fresh install or upgrade with the four profile cases, each on its own
// prepared transaction.
TEST(RecoveryCopying, SwapsEntriesForPlaceholdersInEveryProfileSituation) {
  for (const bool upgrade : {false, true}) {
    for (const ProfileCase profile :
         {ProfileCase::existing, ProfileCase::fresh, ProfileCase::legacy_over_empty, ProfileCase::legacy_only}) {
      SCOPED_TRACE(std::string(upgrade ? "upgrade, " : "fresh install, ") + profile_name(profile));
      PreparedTransaction f({.upgrade = upgrade, .profile = profile});
      // Read before copying begins; only the legacy_over_empty case uses it, as the identity the
      // set-aside empty data directory must keep.
      const std::optional<std::string> empty_data = f.intent.dataBefore;
      ASSERT_EQ(error_text(begin_recovery_copying(f.context)), "");

      EXPECT_EQ(f.on_disk().phase, "copying");
      // For each root the live path holds the candidate, the workspace candidate has been
      // consumed, and raw holds the original, or nothing when the root was absent before.
      for (const update_state::RecoveryRoot& root : f.intent.roots) {
        SCOPED_TRACE(root.name);
        EXPECT_EQ(identity_at(f.install / root.name), root.candidate);
        EXPECT_FALSE(fs::exists(f.workspace / "candidate" / root.name));
        EXPECT_EQ(identity_at(f.workspace / "raw" / root.name), root.original.value_or("absent"));
      }
      // The placeholders are empty: the setup program fills them.
      EXPECT_EQ(read_text(f.install / kExecutable), "");
      EXPECT_TRUE(fs::is_empty(f.install / "resources"));

      // The profile is the data directory now, with what it held.
      EXPECT_EQ(identity_at(f.data), f.intent.dataIdentity);
      // Same identity and same tree means the profile folder itself was moved into place, not
      // copied.
      EXPECT_EQ(tree_of(f.data), f.profile_before);
      EXPECT_FALSE(fs::exists(f.legacy));
      EXPECT_FALSE(fs::exists(f.stage / "new-data"));
      // Only when a legacy profile replaces an empty data directory is that empty folder kept in
      // the stage.
      if (profile == ProfileCase::legacy_over_empty) {
        EXPECT_EQ(identity_at(f.stage / "original-empty-data"), *empty_data);
      } else {
        EXPECT_FALSE(fs::exists(f.stage / "original-empty-data"));
      }
      // The old committed state stays until finalize commits.
      EXPECT_EQ(f.install_tree().count(".updates/committed.json"), upgrade ? 1u : 0u);
    }
  }
}

// Each row changes a prepared transaction, then checks the refusal text, the record's phase and
// which roots were already swapped when copying stopped.
TEST(RecoveryCopying, Refusals) {
  struct Row {
    const char* name;
    TransactionSpec spec;
    std::function<void(PreparedTransaction&)> change;
    std::function<std::string(const PreparedTransaction&)> expected;
    std::string phase_after;           // the record's phase afterwards
    std::vector<std::string> swapped;  // entries holding their placeholder afterwards
  };
  // Builds a row's expected message that ignores the fixture.
  const auto text = [](std::string t) { return [t](const PreparedTransaction&) { return t; }; };
  // Spelled as a root name, so it can be matched against root.name in a row's swapped list.
  const std::string exe(kExecutable.string());
  // Rows whose phase stays prepared are refused before any swap; the later ones show the
  // executable swapped first and the data directory checked only after all four roots.
  const std::vector<Row> rows = {
      {"repeated copying",
       {},
       [](PreparedTransaction& f) {
         // Writes the record as already copying, so copying is refused and the record stays in
         // that phase.
         f.intent.phase = "copying";
         ASSERT_EQ(f.write(), "");
       },
       text("Recovery copying requires prepared intent"),
       "copying",
       {}},
      {"conversation index changed by one byte",
       {.upgrade = true},
       [](PreparedTransaction& f) {
         std::string changed = kConversations;
         // Alters one byte at size() - 2 and leaves the length unchanged.
         changed[changed.size() - 2] = '3';
         write_file(f.data / "conversations.json", changed);
       },
       text("Conversation input changed during installer transaction"),
       "prepared",
       {}},
      {"backup changed",
       {.upgrade = true},
       [](PreparedTransaction& f) { write_file(f.workspace / "old" / kExecutable, "tampered"); },
       text("Old bootstrap backup mismatch"),
       "prepared",
       {}},
      {"raw folder already there",
       {.upgrade = true},
       [](PreparedTransaction& f) { fs::create_directories(f.workspace / "raw"); },
       text("File exists (os error 17)"),
       "copying",
       {}},
      {"an originally absent entry appeared",
       {},
       [](PreparedTransaction& f) { fs::create_directories(f.install / "resources"); },
       text("Originally absent installation root appeared"),
       "copying",
       {exe}},
      {"a live entry replaced by another folder",
       {.upgrade = true},
       [](PreparedTransaction& f) {
         // The path stays occupied by a folder, but with another identity than the one the intent
         // recorded.
         fs::rename(f.install / "resources", f.dir / "kept-resources");
         fs::create_directories(f.install / "resources");
       },
       text("Recovery source identity changed"),
       "copying",
       {exe}},
      {"a file appeared in the empty data directory",
       {.upgrade = true, .profile = ProfileCase::legacy_over_empty},
       [](PreparedTransaction& f) { write_file(f.data / "late.txt", "x"); },
       text("Destination profile is no longer empty"),
       "copying",
       {exe, "resources", "distribution.json", "update-seed"}},
      {"the fresh data directory got created meanwhile",
       {.profile = ProfileCase::fresh},
       [](PreparedTransaction& f) { fs::create_directories(f.data); },
       text("Recovery destination is occupied"),
       "copying",
       {exe, "resources", "distribution.json", "update-seed"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PreparedTransaction f(row.spec);
    row.change(f);
    // Taken after the row's change, so only what begin_recovery_copying does is compared.
    const Tree profile = tree_of(f.profile);
    EXPECT_EQ(error_text(begin_recovery_copying(f.context)), row.expected(f));
    EXPECT_EQ(f.on_disk().phase, row.phase_after);
    for (const update_state::RecoveryRoot& root : f.intent.roots) {
      // Roots listed in swapped must hold their candidate; every other root must not.
      const bool swapped = std::ranges::find(row.swapped, root.name) != row.swapped.end();
      EXPECT_EQ(identity_at(f.install / root.name) == root.candidate, swapped) << root.name;
    }
    // The profile folder has not moved.
    EXPECT_EQ(identity_at(f.profile), f.intent.dataIdentity);
    EXPECT_EQ(tree_of(f.profile), profile);
  }
}

}  // namespace
}  // namespace velmora::update_recovery
