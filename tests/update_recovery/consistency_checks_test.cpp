// The checks a recovery step runs between its moves, on transactions built
// from signed material: an installed target, backups of an old
// installation, the profile folder found by identity, the user's metadata
// files and the commit point.

#include "update_recovery/model/consistency_checks.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/encoding/base64.hpp"
#include "base/json/writer.hpp"
#include "fixtures/error_text.hpp"
#include "platform/basics/host.hpp"
#include "update_recovery/committed_fixtures.hpp"
#include "update_recovery/files/identity.hpp"
#include "update_recovery/intent_fixtures.hpp"
#include "update_recovery/recovery_fixtures.hpp"
#include "update_recovery/transaction_fixtures.hpp"
#include "update_state/records/committed.hpp"

namespace velmora::update_recovery {
namespace {

using namespace testing;
using update_state::Committed;
using velmora::testing::error_text;
using velmora::testing::read_text;

// Each row installs the signed target into a fresh fixture, changes one thing and runs
// verify_installed_target; a success carries the catalog digest of the signed release.
TEST(ConsistencyChecks, InstalledTarget) {
  struct Row {
    const char* name;
    std::function<void(RecoveryFixture&)> change;
    std::function<std::string(const RecoveryFixture&)> expected;
  };
  // Builds an expected-text function that ignores the fixture; rows whose text names a path write
  // their own lambda instead.
  const auto constant = [](const char* t) { return [t](const RecoveryFixture&) { return std::string(t); }; };
  const std::vector<Row> rows = {
      {"intact", [](RecoveryFixture&) {}, constant("")},
      {"executable changed", [](RecoveryFixture& f) { write_file(f.install / kExecutable, "new bootstrap bytez"); },
       constant("Installed target bootstrap mismatch")},
      {"executable missing", [](RecoveryFixture& f) { fs::remove(f.install / kExecutable); },
       constant("No such file or directory (os error 2)")},
      {"extra resource file", [](RecoveryFixture& f) { write_file(f.install / "resources" / "extra.js", ""); },
       constant("Unexpected update inventory entry")},
      // The two are checked side by side; the answer stays the program's.
      {"executable changed and an extra resource file",
       [](RecoveryFixture& f) {
         // Both faults at once; the bootstrap mismatch is the text reported.
         write_file(f.install / "resources" / "extra.js", "");
         write_file(f.install / kExecutable, "new bootstrap bytez");
       },
       constant("Installed target bootstrap mismatch")},
      {"distribution changed",
       [](RecoveryFixture& f) {
         // Flips one bit of the second-to-last byte, so the length stays the same and the check
         // reports a hash mismatch naming the file.
         std::string bytes = f.seed.release.distribution;
         bytes[bytes.size() - 2] ^= 1;
         write_file(f.install / "distribution.json", bytes);
       },
       [](const RecoveryFixture& f) { return "Update hash mismatch: " + (f.install / "distribution.json").string(); }},
      {"update-seed of another release",
       [](RecoveryFixture& f) {
         // Same bootstrap hash but another server, so only the seed comparison can fail.
         SeedSpec other;
         other.bootstrap_hash = f.context.bootstrapHash;
         other.server = "other server\n";
         // The installed seed is removed first, so the folder holds only the other release's
         // files.
         fs::remove_all(f.install / "update-seed");
         write_seed(f.install / "update-seed", make_seed(f.dir / "other-work", other));
       },
       constant("Installed target update-seed mismatch")},
      {"update-seed with an extra file", [](RecoveryFixture& f) { write_file(f.install / "update-seed" / "x", ""); },
       constant("Unexpected update inventory entry")},
      {"target for another data root",
       [](RecoveryFixture& f) { f.intent.target.dataRoot = (f.dir / "elsewhere").string(); },
       constant("Update belongs to another data root")},
  };
  for (const Row& row : rows) {
    RecoveryFixture f;
    install_target(f);
    row.change(f);
    auto verified = verify_installed_target(f.context, f.intent);
    EXPECT_EQ(error_text(verified), row.expected(f)) << row.name;
    if (verified) {
      // On success the returned catalog digest equals the signed release's digest.
      EXPECT_EQ(verified->catalogDigest, f.seed.release.digest);
    }
  }
}

// Backups of the old installation in the workspace, recorded in the intent.
void back_up(RecoveryFixture& f, const OldInstallation& old) {
  const fs::path backups = f.workspace / "old";
  EXPECT_TRUE(signing::copy_tree(old.seed.resources, backups / "resources"));
  write_file(backups / kExecutable, old.bootstrap);
  write_file(backups / "distribution.json", old.seed.release.distribution);
  write_seed(backups / "update-seed", old.seed);
  f.intent.previous.state = old.committed;
  f.intent.oldSeed = true;
  for (update_state::RecoveryRoot& root : f.intent.roots) root.backup = *recovery_identity(backups / root.name);
}

// The same size and identity, one byte other.
void change_first_byte(const fs::path& file) {
  std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
  out.seekp(0);
  out.put('O');
}

// verify_recovery_backups checks the recorded backups against the old installation; each row
// changes the backups or the intent after back_up. The rows treat roots[0] as the resources root
// and roots[3] as the update-seed root.
TEST(ConsistencyChecks, RecoveryBackups) {
  struct Row {
    const char* name;
    std::function<void(RecoveryFixture&, const OldInstallation&)> change;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"all backups intact", [](RecoveryFixture&, const OldInstallation&) {}, ""},
      {"no live update-seed was backed up",
       [](RecoveryFixture& f, const OldInstallation&) {
         // No live seed and no seed backup agree with each other, so nothing is reported.
         f.intent.oldSeed = false;
         f.intent.roots[3].backup.reset();
       },
       ""},
      {"executable moved back by a restore",
       [](RecoveryFixture& f, const OldInstallation&) {
         // An executable backup moved back into the install root, as a restore does, is still
         // accepted.
         fs::rename(f.workspace / "old" / kExecutable, f.install / kExecutable);
       },
       ""},
      {"old seed without its backup",
       [](RecoveryFixture& f, const OldInstallation&) { f.intent.roots[3].backup.reset(); },
       "Incomplete recovery backup"},
      {"resources without a backup",
       [](RecoveryFixture& f, const OldInstallation&) { f.intent.roots[0].backup.reset(); },
       "Incomplete recovery backup"},
      {"backup replaced by a copy",
       [](RecoveryFixture& f, const OldInstallation&) {
         // The original stays elsewhere, so the copy is surely another file.
         const fs::path file = f.workspace / "old" / "distribution.json";
         const std::string bytes = read_text(file);
         fs::rename(file, f.dir / "original-distribution.json");
         // Same bytes under the same name, but in a new file, so only the identity check can fail.
         write_file(file, bytes);
       },
       "Verified restore bytes changed identity"},
      {"one byte of the executable backup",
       [](RecoveryFixture& f, const OldInstallation&) { change_first_byte(f.workspace / "old" / kExecutable); },
       "Old bootstrap backup mismatch"},
      {"extra file in the resources backup",
       [](RecoveryFixture& f, const OldInstallation&) { write_file(f.workspace / "old" / "resources" / "extra", ""); },
       "Unexpected update inventory entry"},
      // Every backup is checked at once; the first in the record's order
      // (resources, then the program) decides the text.
      {"resources and executable backups both wrong",
       [](RecoveryFixture& f, const OldInstallation&) {
         write_file(f.workspace / "old" / "resources" / "extra", "");
         change_first_byte(f.workspace / "old" / kExecutable);
       },
       "Unexpected update inventory entry"},
      {"executable backup wrong and no seed backup",
       [](RecoveryFixture& f, const OldInstallation&) {
         // With the seed backup missing and the executable backup wrong, the bootstrap text still
         // wins over the incomplete-backup text.
         f.intent.roots[3].backup.reset();
         change_first_byte(f.workspace / "old" / kExecutable);
       },
       "Old bootstrap backup mismatch"},
      {"distribution backup of another size",
       [](RecoveryFixture& f, const OldInstallation& old) {
         // One appended byte changes the size; the expected text names the path, so the loop
         // builds it.
         std::ofstream(f.workspace / "old" / "distribution.json", std::ios::app | std::ios::binary) << " ";
         (void)old;
       },
       ""},  // filled below: the size text names the file
      {"old seed for another executable",
       [](RecoveryFixture& f, const OldInstallation&) {
         SeedSpec other;
         other.server = "old server\n";
         // A bootstrap hash that is not the old executable's, so the seed backup belongs to
         // another executable.
         other.bootstrap_hash = std::string(64, 'e');
         const fs::path seed = f.workspace / "old" / "update-seed";
         // Only the contents are removed, so the folder keeps the identity that back_up recorded
         // and the bootstrap check is the one that fails.
         for (const auto& entry : fs::directory_iterator(seed)) fs::remove_all(entry.path());
         write_seed(seed, make_seed(f.dir / "other-old", other));
       },
       "Old seed backup bootstrap mismatch"},
      {"backup of an empty installation",
       [](RecoveryFixture& f, const OldInstallation&) {
         // An empty previous installation with backups still recorded is refused.
         f.intent.previous.state = update_state::EmptyPrevious{};
         f.intent.oldSeed = false;
       },
       "Empty installation has a backup"},
  };
  for (const Row& row : rows) {
    RecoveryFixture f;
    const OldInstallation old = make_old(f);
    back_up(f, old);
    row.change(f, old);
    std::string expected = row.expected;
    // For a distribution of N bytes with one byte appended, the text after the backup's path reads
    // "expected N bytes, found N+1".
    if (std::string(row.name) == "distribution backup of another size") {
      const std::size_t size = old.seed.release.distribution.size();
      expected = "Update size mismatch: " + (f.workspace / "old" / "distribution.json").string() + " (expected " +
                 std::to_string(size) + " bytes, found " + std::to_string(size + 1) + ")";
    }
    EXPECT_EQ(error_text(verify_recovery_backups(f.context, f.intent)), expected) << row.name;
  }

  // A fixture on which back_up never ran has no backups to check and passes.
  RecoveryFixture fresh;
  EXPECT_EQ(error_text(verify_recovery_backups(fresh.context, fresh.intent)), "");
}

// committed_is_recovery_target answers true when committed.json holds the target, and false when
// it holds the state from before the transaction: nothing on a fresh install, the old state on an
// upgrade. Anything else is an error, including an upgrade with no committed.json.
TEST(ConsistencyChecks, CommitPoint) {
  struct Row {
    const char* name;
    bool previous_committed;
    int file;              // 0 absent, 1 the target, 2 the previous state, 3 something else
    std::string expected;  // "true", "false" or the error
  };
  const std::vector<Row> rows = {
      {"fresh install, nothing committed", false, 0, "false"},
      {"fresh install, target committed", false, 1, "true"},
      {"fresh install, another state", false, 3, "Committed authority is neither old nor installer target"},
      {"upgrade, still the old state", true, 2, "false"},
      {"upgrade, target committed", true, 1, "true"},
      {"upgrade, nothing committed", true, 0, "Committed authority is neither old nor installer target"},
      {"upgrade, another state", true, 3, "Committed authority is neither old nor installer target"},
  };
  for (const Row& row : rows) {
    RecoveryFixture f;
    const OldInstallation old = make_old(f);
    if (row.previous_committed) f.intent.previous.state = old.committed;
    // The old state with another data root, so it matches neither the target nor the old state.
    Committed other = old.committed;
    other.dataRoot = (f.dir / "elsewhere").string();
    const fs::path file = f.install / ".updates" / "committed.json";
    // The target as the finalize writes it, with its proofs and receipt.
    const Committed* written[] = {nullptr, &f.intent.target, &old.committed, &other};
    // Index 0 writes nothing, which leaves committed.json absent.
    if (written[row.file] != nullptr) {
      ASSERT_TRUE(update_state::write_state_committed(file, *written[row.file]));
    }
    auto answer = committed_is_recovery_target(f.install, f.intent);
    // Folds both answers and the error into one string, so every row compares the same way.
    EXPECT_EQ(answer ? std::string(*answer ? "true" : "false") : answer.error(), row.expected) << row.name;
  }
}

// locate_recovery_profile follows the folder holding the recorded data identity as it moves
// between the places a recovery uses, and fails when the folder is in none of them.
TEST(ConsistencyChecks, ProfileFoundByIdentity) {
  // A fresh profile: the new-data folder before copying, the data root after.
  RecoveryFixture f;
  fs::remove_all(f.data);
  fs::create_directories(f.stage / "new-data");
  f.intent.dataBefore.reset();
  // Records the staging folder's identity, with no data root recorded from before.
  f.intent.dataIdentity = *update_state::directory_identity(f.stage / "new-data");
  EXPECT_EQ(*locate_recovery_profile(f.context, f.intent), f.stage / "new-data");
  fs::rename(f.stage / "new-data", f.data);
  // After the rename the same folder is found at the data root, and found in staging again once it
  // is moved back.
  EXPECT_EQ(*locate_recovery_profile(f.context, f.intent), f.data);
  fs::rename(f.data, f.stage / "new-data");
  EXPECT_EQ(*locate_recovery_profile(f.context, f.intent), f.stage / "new-data");
  fs::rename(f.stage / "new-data", f.stage / "unrelated");
  // Once moved out of the known places, the profile is not found at all.
  EXPECT_EQ(error_text(locate_recovery_profile(f.context, f.intent)), "No such file or directory (os error 2)");
  fs::create_directories(f.data);
  // A new folder at the data root does not stand in for the profile; the answer stays the
  // missing-file error.
  EXPECT_EQ(error_text(locate_recovery_profile(f.context, f.intent)), "No such file or directory (os error 2)");

  // An adopted legacy profile: the legacy folder, then the data root.
  RecoveryFixture legacy;
  // A legacy profile beside the data root; its identity is recorded both as the legacy identity
  // and as the data identity.
  const fs::path old_profile = legacy.data.parent_path() / "local.zelko.gui";
  fs::create_directories(old_profile);
  legacy.intent.legacyIdentity = *update_state::directory_identity(old_profile);
  legacy.intent.dataIdentity = *legacy.intent.legacyIdentity;
  EXPECT_EQ(*locate_recovery_profile(legacy.context, legacy.intent), old_profile);
  // The empty data root is moved aside and the legacy folder takes its place, so the profile is
  // then found at the data root.
  fs::rename(legacy.data, legacy.stage / "original-empty-data");
  fs::rename(old_profile, legacy.data);
  EXPECT_EQ(*locate_recovery_profile(legacy.context, legacy.intent), legacy.data);
  fs::rename(legacy.data, legacy.dir / "profiles" / "renamed");
  // With the folder at neither its old place nor the data root, the result is an identity error,
  // not the missing-file error seen for a fresh profile.
  EXPECT_EQ(error_text(locate_recovery_profile(legacy.context, legacy.intent)), "Recovery profile identity changed");

  // An existing data root that is no longer the recorded one.
  RecoveryFixture existing;
  EXPECT_EQ(*locate_recovery_profile(existing.context, existing.intent), existing.data);
  fs::rename(existing.data, existing.dir / "profiles" / "kept");
  // An existing data root replaced by a new folder under the same name is refused by identity.
  fs::create_directories(existing.data);
  EXPECT_EQ(error_text(locate_recovery_profile(existing.context, existing.intent)),
            "Recovery profile identity changed");
}

// verify_user_metadata compares the metadata snapshots, publications and receipt recorded in the
// intent with what the bound profile holds now; the rows use metadata[3] for
// skill-store/active.json and metadata[2] for the receipt file.
TEST(ConsistencyChecks, UserMetadata) {
  const std::string active = R"({"appReleaseId":"a","schema":1,"skillSetId":"b","txId":null})";
  const JsonValue receipt(JsonObject{{"receiptId", "r"}, {"schema", 1}});
  struct Row {
    const char* name;
    std::function<void(RecoveryFixture&)> change;
    std::string expected;
  };
  // Writes active.json and snapshots its bytes in base64, together with the identity of the
  // skill-store folder that holds it.
  const auto snapshot_active = [active](RecoveryFixture& f) {
    write_file(f.data / "skill-store" / "active.json", active);
    f.intent.metadata[3].bytes = base::encode_base64(active);
    f.intent.metadata[3].parentIdentity = *update_state::directory_identity(f.data / "skill-store");
  };
  // Puts the receipt in the intent, writes the file and records the written file's identity.
  const auto publish_receipt = [receipt](RecoveryFixture& f) {
    f.intent.profile.receipt = receipt;
    write_file(f.data / "legacy-skill-migration.json", base::write_json(receipt));
    f.intent.receiptIdentity = *recovery_identity(f.data / "legacy-skill-migration.json");
  };
  const std::vector<Row> rows = {
      {"nothing there before or now", [](RecoveryFixture&) {}, ""},
      {"active.json unchanged", snapshot_active, ""},
      {"active.json rewritten by another program",
       [&](RecoveryFixture& f) {
         snapshot_active(f);
         // Changed bytes under unchanged identities are reported as a change made outside the
         // transaction.
         write_file(f.data / "skill-store" / "active.json", "{}");
       },
       "User metadata changed outside this installer transaction"},
      {"skill store replaced by a copy",
       [&](RecoveryFixture& f) {
         // Same bytes in a new skill-store folder: the parent identity fails, not the content.
         snapshot_active(f);
         fs::rename(f.data / "skill-store", f.dir / "kept-store");
         write_file(f.data / "skill-store" / "active.json", active);
       },
       "Recovery user metadata parent identity changed"},
      {"skill store published whole by the transaction",
       [&](RecoveryFixture& f) {
         write_file(f.data / "skill-store" / "sets" / "x.json", "{}");
         // A publication naming the store's current identity accounts for the folder, so it is
         // accepted.
         f.intent.publications = {update_state::Publication{"skill-store",
                                                            *update_state::directory_identity(f.data / "skill-store"),
                                                            "p", JsonValue(JsonList{}), true}};
       },
       ""},
      {"skill store appeared without a publication",
       [](RecoveryFixture& f) { write_file(f.data / "skill-store" / "sets" / "x.json", "{}"); },
       "Recovery user metadata parent identity changed"},
      {"receipt published by the transaction", publish_receipt, ""},
      {"receipt bytes in another file",
       [&](RecoveryFixture& f) {
         // Same bytes in a new file fail, because the file identity differs from the recorded one.
         publish_receipt(f);
         fs::rename(f.data / "legacy-skill-migration.json", f.dir / "published-receipt.json");
         write_file(f.data / "legacy-skill-migration.json", base::write_json(receipt));
       },
       "User metadata changed outside this installer transaction"},
      {"receipt with other bytes",
       [&](RecoveryFixture& f) {
         publish_receipt(f);
         // One extra byte changes the content while the identity stays the same.
         std::ofstream(f.data / "legacy-skill-migration.json", std::ios::app) << " ";
       },
       "User metadata changed outside this installer transaction"},
      {"receipt file the transaction did not plan",
       [](RecoveryFixture& f) { write_file(f.data / "legacy-skill-migration.json", "{}"); },
       "User metadata changed outside this installer transaction"},
      {"receipt file removed", [](RecoveryFixture& f) { f.intent.metadata[2].bytes = base::encode_base64("{}"); },
       "User metadata changed outside this installer transaction"},
      {"profile identity not the recorded one", [](RecoveryFixture& f) { f.intent.dataIdentity = "1:1"; },
       "Recovery user metadata parent identity changed"},
  };
  for (const Row& row : rows) {
    RecoveryFixture f;
    row.change(f);
    // Bound with the data root's current identity, so only the intent's records can differ.
    auto profile = bind_root(f.data, *update_state::directory_identity(f.data));
    ASSERT_TRUE(profile) << profile.error();
    EXPECT_EQ(error_text(verify_user_metadata(f.intent, *profile)), row.expected) << row.name;
  }
}

}  // namespace
}  // namespace velmora::update_recovery
