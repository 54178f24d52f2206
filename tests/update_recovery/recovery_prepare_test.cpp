// Prepare of an installation transaction on signed material: a fresh
// installation into an empty folder, the upgrade of a committed release, the
// adoption of a legacy profile, and every refusal in the order the checks
// run. Prepare may write only below .updates, into its workspace and into
// its data stage; the installation, the data directory and the legacy
// profile must stay exactly as they were.

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "base/encoding/base64.hpp"
#include "fixtures/error_text.hpp"
#include "platform/basics/test_hooks.hpp"
#include "update_recovery/model/committed_compare.hpp"
#include "update_recovery/model/consistency_checks.hpp"
#include "update_recovery/model/prepare_plan.hpp"
#include "update_recovery/model/recovery_intent.hpp"
#include "update_recovery/model/recovery_model.hpp"
#include "update_recovery/prepare_fixtures.hpp"
#include "update_recovery/transaction/prepare_fault_points.hpp"
#include "update_state/files/reparse.hpp"
#include "update_state/inventory/tree.hpp"

namespace velmora::update_recovery {
namespace {

using namespace testing;
using update_state::RecoveryIntent;
using velmora::testing::error_text;
using velmora::testing::read_text;

// The dereference presumes recovery_identity succeeds for the given path.
std::string identity(const fs::path& path) { return *recovery_identity(path); }

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  // A missing folder yields an empty set, so absent and empty folders compare the same.
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// Entries beside the data directory that a data stage would be.
std::set<std::string> stages_beside(const fs::path& data) {
  // Scans the data directory's parent for names shaped like recovery_data_stage_path output, so a
  // leftover stage from any workId is seen.
  std::set<std::string> stages;
  for (const std::string& name : names_in(data.parent_path()))
    if (name.starts_with("." + data.filename().string() + ".installer-")) stages.insert(name);
  return stages;
}

JsonValue highest_of(const PrepareFixture& f) {
  // Parses the watermark record strictly, with a 1048576 byte limit.
  return *base::parse_strict_json(read_text(f.updates() / "highest.json"), 1 << 20);
}

// Checks the workspace's candidate folder: two empty folders and two zero-length files, named as
// the roots. Each root's recorded candidate identity must be that of the placeholder with its
// name.
void expect_placeholders(const fs::path& workspace, const RecoveryIntent& intent) {
  const fs::path candidates = workspace / "candidate";
  EXPECT_EQ(names_in(candidates),
            (std::set<std::string>{"resources", kExecutableName, "distribution.json", "update-seed"}));
  for (const char* folder : {"resources", "update-seed"}) {
    EXPECT_TRUE(fs::is_directory(candidates / folder)) << folder;
    EXPECT_TRUE(fs::is_empty(candidates / folder)) << folder;
  }
  for (const std::string& file : {kExecutableName, std::string("distribution.json")}) {
    EXPECT_TRUE(fs::is_regular_file(candidates / file)) << file;
    EXPECT_EQ(fs::file_size(candidates / file), 0u) << file;
  }
  // ASSERT stops here if the count is wrong, so the loop never compares a partial root list.
  ASSERT_EQ(intent.roots.size(), 4u);
  for (const update_state::RecoveryRoot& root : intent.roots)
    EXPECT_EQ(root.candidate, identity(candidates / root.name)) << root.name;
}

TEST(PrepareRecovery, FreshInstallationIntoAnEmptyFolder) {
  PrepareFixture f;
  // Captured before prepare, so the recorded time can be bounded from both sides.
  const std::uint64_t started = static_cast<std::uint64_t>(std::time(nullptr));
  const LivePicture before = live_picture(f);
  ASSERT_EQ(error_text(f.prepare()), "");
  const LivePicture after = live_picture(f);
  EXPECT_EQ(after.data, before.data);
  EXPECT_EQ(after.legacy, before.legacy);
  // The only thing prepare adds to the installation root is .updates.
  EXPECT_EQ(names_in(f.install), std::set<std::string>{".updates"});
  EXPECT_EQ(names_in(f.updates()), (std::set<std::string>{"highest.json", "installer-recovery", "installer.json"}));
  // The watermark is raised to the payload's catalog: its digest at sequence 1.
  EXPECT_EQ(highest_of(f), JsonValue(JsonObject{{"digest", f.seed.release.digest}, {"sequence", 1}}));

  auto intent = read_recovery_intent(f.context);
  ASSERT_TRUE(intent) << intent.error();
  EXPECT_EQ(intent->phase, "prepared");
  EXPECT_TRUE(intent->previous.is_empty());
  EXPECT_FALSE(intent->oldSeed);
  EXPECT_EQ(intent->writer, f.writer);
  EXPECT_GE(intent->at, started);
  EXPECT_LE(intent->at, static_cast<std::uint64_t>(std::time(nullptr)));
  // The target's receipt is derived from the work id and the recorded time.
  EXPECT_EQ(intent->target.receipt, expected_installer_receipt(intent->workId, intent->at));
  const InstallerSeed payload = *load_installer_seed(f.payload, f.data, f.context.trust);
  // The recorded target equals the one loaded again from the payload seed.
  EXPECT_TRUE(same_installer_target(intent->target, payload.target));
  EXPECT_TRUE(intent->publications.empty());
  EXPECT_FALSE(intent->receiptIdentity);

  const fs::path workspace = *recovery_workspace_path(f.install, intent->workId);
  const fs::path stage = *recovery_data_stage_path(f.data, intent->workId);
  // Exactly one workspace, named by the intent's work id.
  EXPECT_EQ(names_in(f.updates() / "installer-recovery"), std::set<std::string>{intent->workId});
  EXPECT_EQ(intent->workIdentity, identity(workspace));
  EXPECT_EQ(intent->installIdentity, identity(f.install));
  EXPECT_EQ(intent->dataStageIdentity, identity(stage));
  // No data directory yet: the profile is a fresh folder in the stage.
  EXPECT_FALSE(intent->dataBefore);
  EXPECT_FALSE(intent->legacyIdentity);
  // The stage holds a single empty "new-data" folder, and its identity becomes the profile's
  // dataIdentity.
  EXPECT_EQ(names_in(stage), std::set<std::string>{"new-data"});
  EXPECT_TRUE(fs::is_empty(stage / "new-data"));
  EXPECT_EQ(intent->dataIdentity, identity(stage / "new-data"));

  // No "old" folder, since a fresh installation has nothing to back up.
  EXPECT_EQ(names_in(workspace), (std::set<std::string>{"candidate", "target-seed"}));
  // The target seed in the workspace matches the payload's signed inventory.
  EXPECT_EQ(error_text(update_state::verify_inventory_tree(workspace / "target-seed", payload.inventory)), "");
  expect_placeholders(workspace, *intent);
  for (const update_state::RecoveryRoot& root : intent->roots) {
    EXPECT_FALSE(root.original) << root.name;
    EXPECT_FALSE(root.backup) << root.name;
  }
  ASSERT_EQ(intent->metadata.size(), 4u);
  // All four snapshots lack both bytes and a parent identity, since none of the metadata files
  // existed.
  for (const update_state::MetadataSnapshot& snapshot : intent->metadata) {
    EXPECT_FALSE(snapshot.bytes) << snapshot.path;
    EXPECT_FALSE(snapshot.parentIdentity) << snapshot.path;
  }
  // Verifying backups passes when the intent records none.
  EXPECT_EQ(error_text(verify_recovery_backups(f.context, *intent)), "");

  // Prepared once: a second prepare refuses until the transaction ends.
  EXPECT_EQ(error_text(f.prepare()), "Pending installer must be recovered before preparing another transaction");
}

// Builds active.json for a committed state with schema 1 and a null txId. The upgrade test expects
// slot 3 to hold these exact bytes.
std::string active_text(const update_state::Committed& committed) {
  return R"({"appReleaseId":")" + committed.appReleaseId + R"(","schema":1,"skillSetId":")" + committed.skillSetId +
         R"(","txId":null})";
}

TEST(PrepareRecovery, UpgradeOfACommittedRelease) {
  // Sequence 2 makes the payload newer than the release installed first.
  PrepareFixture f({.sequence = 2});
  const OldRelease old = install_committed_release(f);
  // A health-timings file gives metadata slot 1 bytes to capture.
  write_file(f.updates() / "last-health-timings.json", R"({"ms":12})");
  write_file(f.data / "skill-store" / "active.json", active_text(old.committed));
  // The committed record's bytes are read before prepare so the snapshot can be compared byte for
  // byte.
  const std::string committed_bytes = read_text(f.updates() / "committed.json");
  const LivePicture before = live_picture(f);

  ASSERT_EQ(error_text(f.prepare()), "");
  // Upgrade prepare changes nothing in the live picture.
  EXPECT_EQ(live_picture(f), before);
  EXPECT_EQ(highest_of(f), JsonValue(JsonObject{{"digest", f.seed.release.digest}, {"sequence", 2}}));

  auto intent = read_recovery_intent(f.context);
  ASSERT_TRUE(intent) << intent.error();
  ASSERT_TRUE(intent->previous.committed());
  EXPECT_EQ(*intent->previous.committed(), old.committed);
  // The installed release has an update-seed, so its seed is backed up.
  EXPECT_TRUE(intent->oldSeed);
  EXPECT_EQ(intent->dataBefore, identity(f.data));
  // The profile stays in place: both identities are the live data directory, unlike the fresh
  // case, where dataIdentity is new-data in the stage.
  EXPECT_EQ(intent->dataIdentity, identity(f.data));
  EXPECT_FALSE(intent->legacyIdentity);
  const fs::path stage = *recovery_data_stage_path(f.data, intent->workId);
  EXPECT_TRUE(fs::is_directory(stage));
  // The stage is created but stays empty, because no new profile folder is needed.
  EXPECT_TRUE(fs::is_empty(stage));

  const fs::path workspace = *recovery_workspace_path(f.install, intent->workId);
  expect_placeholders(workspace, *intent);
  for (const update_state::RecoveryRoot& root : intent->roots) {
    // Each root records the live entry's identity and the identity of its copy under
    // workspace/old.
    EXPECT_EQ(root.original, identity(f.install / root.name)) << root.name;
    EXPECT_EQ(root.backup, identity(workspace / "old" / root.name)) << root.name;
  }
  EXPECT_EQ(read_text(workspace / "old" / "resources" / "app" / "server.js"), "old server\n");
  EXPECT_EQ(read_text(workspace / "old" / kExecutableName), old.bootstrap);
  EXPECT_EQ(read_text(workspace / "old" / "distribution.json"), old.seed.release.distribution);
  // The backed-up seed still loads and names the old committed state.
  const InstallerSeed old_seed = *load_installer_seed(workspace / "old" / "update-seed", f.data, f.context.trust);
  EXPECT_TRUE(same_installer_target(old_seed.target, old.committed));
  EXPECT_EQ(error_text(verify_recovery_backups(f.context, *intent)), "");

  ASSERT_EQ(intent->metadata.size(), 4u);
  const auto base64 = [](const std::string& bytes) { return std::optional(base::encode_base64(bytes)); };
  const std::string updates_identity = identity(f.updates());
  // Slots 0 and 1 hold the .updates records' bytes, with .updates as their parent.
  EXPECT_EQ(intent->metadata[0].bytes, base64(committed_bytes));
  EXPECT_EQ(intent->metadata[0].parentIdentity, updates_identity);
  EXPECT_EQ(intent->metadata[1].bytes, base64(R"({"ms":12})"));
  EXPECT_EQ(intent->metadata[1].parentIdentity, updates_identity);
  // Slot 2's file is absent, so it has no bytes, but it still records the data directory as its
  // parent.
  EXPECT_FALSE(intent->metadata[2].bytes);
  EXPECT_EQ(intent->metadata[2].parentIdentity, identity(f.data));
  // Slot 3 holds active.json from the skill store.
  EXPECT_EQ(intent->metadata[3].bytes, base64(active_text(old.committed)));
  EXPECT_EQ(intent->metadata[3].parentIdentity, identity(f.data / "skill-store"));
}

// Nothing holds a sealed backup still, so a backup file replaced after the
// seal must stop prepare before the record makes the backups the way back.
TEST(PrepareRecovery, ABackupReplacedAfterItsSealIsRefusedBeforeTheRecord) {
  // A committed release is installed so that prepare has backups to seal.
  PrepareFixture f({.sequence = 2});
  install_committed_release(f);
  const LivePicture before = live_picture(f);
  // The hook runs at the named point inside prepare, after the backups are sealed and before the
  // record is written.
  platform::test_hooks::set_observer([&](std::string_view point, std::string_view work_id) {
    if (point != kPrepareBackupsSealed) return;
    const fs::path backup = *recovery_workspace_path(f.install, std::string(work_id)) / "old" / "distribution.json";
    const std::string bytes = read_text(backup);
    // The same bytes are written to a new file and renamed over the backup. The content is
    // unchanged but the file is new, so the refusal must rest on file identity, not on content.
    write_file(backup.string() + ".swap", bytes);
    fs::rename(backup.string() + ".swap", backup);
  });
  const std::string refusal = error_text(f.prepare());
  // Cleared before the checks, so a failed expectation cannot leave the observer set.
  platform::test_hooks::clear_observer();

  EXPECT_TRUE(refusal.starts_with("Sealed backup replaced: ")) << refusal;
  // The refusal comes before installer.json is written.
  EXPECT_FALSE(fs::exists(f.updates() / "installer.json"));
  EXPECT_EQ(live_picture(f), before);
}

TEST(PrepareRecovery, AdoptsALegacyProfileBesideAnEmptyDataDirectory) {
  PrepareFixture f;
  // The data directory exists but is empty, which allows a legacy profile to be adopted.
  fs::create_directories(f.data);
  const fs::path legacy = f.data.parent_path() / "local.zelko.gui";
  write_file(legacy / "window-state.json", "{}");
  // Asks prepare to adopt the legacy folder.
  f.legacy = true;
  const LivePicture before = live_picture(f);
  ASSERT_EQ(error_text(f.prepare()), "");
  EXPECT_EQ(live_picture(f).data, before.data);
  EXPECT_EQ(live_picture(f).legacy, before.legacy);
  auto intent = read_recovery_intent(f.context);
  ASSERT_TRUE(intent) << intent.error();
  EXPECT_EQ(intent->legacyIdentity, identity(legacy));
  // The adopted profile is the legacy folder itself; dataBefore records the empty data directory.
  EXPECT_EQ(intent->dataIdentity, identity(legacy));
  EXPECT_EQ(intent->dataBefore, identity(f.data));
  // The stage stays empty because the profile is adopted rather than created.
  EXPECT_TRUE(fs::is_empty(*recovery_data_stage_path(f.data, intent->workId)));
  // The profile's metadata is read from the legacy folder.
  EXPECT_EQ(intent->metadata[2].parentIdentity, identity(legacy));
}

// A live legacy installation is proven against the payload's published
// baselines: exactly one must match its executable and its resources.
TEST(PrepareRecovery, UpgradeOfALegacyRelease) {
  struct Row {
    const char* name;
    SeedSpec spec;
    std::function<void(PrepareFixture&)> change;
    std::string expected;
    // The installerSha256 of the baseline that must be proven; empty for refusals.
    std::string installer = {};  // of the baseline proven
  };
  // Changes a baseline's file list so that its server bytes no longer match the installed legacy
  // resources.
  const auto other_server = [](signing::BaselineSpec& baseline) {
    baseline.files = JsonList{signing::file_entry("app/server.js", "other legacy server\n")};
  };
  const std::string no_single = "Installed payload does not identify one complete signed legacy baseline";
  // Two matching baselines, or none, refuse with the same message, and so does any change to the
  // executable or resources.
  const std::vector<Row> rows = {
      {"the first baseline", {.first_baseline = true}, [](PrepareFixture&) {}, "", legacy_first()},
      {"the second baseline, the first differs",
       {.first_baseline = true, .second_baseline = true, .baseline_change = other_server},
       [](PrepareFixture&) {},
       "",
       legacy_second()},
      {"both baselines match", {.first_baseline = true, .second_baseline = true}, [](PrepareFixture&) {}, no_single},
      {"no baseline in the payload", {}, [](PrepareFixture&) {}, no_single},
      {"another executable",
       {.first_baseline = true},
       [](PrepareFixture& f) { write_file(f.install / kExecutableName, "legacy bootstrap bytez"); },
       no_single},
      {"an unexpected resource",
       {.first_baseline = true},
       [](PrepareFixture& f) { write_file(f.install / "resources" / "app" / "extra.js", ""); },
       no_single},
      {"a changed resource",
       {.first_baseline = true},
       [](PrepareFixture& f) { write_file(f.install / "resources" / "app" / "server.js", "legacy servez\n"); },
       no_single},
  };
  for (const Row& row : rows) {
    PrepareFixture f(row.spec);
    install_legacy_release(f);
    row.change(f);
    const LivePicture before = live_picture(f);
    EXPECT_EQ(error_text(f.prepare()), row.expected) << row.name;
    // The live picture is unchanged after both success and refusal.
    EXPECT_EQ(live_picture(f), before) << row.name;
    if (!row.expected.empty()) {
      // A refusal leaves no workspace behind.
      EXPECT_FALSE(fs::exists(f.updates() / "installer-recovery")) << row.name;
      continue;
    }
    auto intent = read_recovery_intent(f.context);
    ASSERT_TRUE(intent) << row.name << ": " << intent.error();
    ASSERT_TRUE(intent->previous.legacy()) << row.name;
    // The descriptor's installerSha256 shows which baseline was proven.
    EXPECT_EQ(intent->previous.legacy()->descriptor.find("installerSha256")->as_string(), row.installer) << row.name;
    EXPECT_FALSE(intent->oldSeed) << row.name;
    const fs::path old = *recovery_workspace_path(f.install, intent->workId) / "old";
    // The backup holds the three legacy entries and no update-seed, since a legacy installation
    // has none.
    EXPECT_EQ(names_in(old), (std::set<std::string>{"resources", kExecutableName, "distribution.json"})) << row.name;
    EXPECT_EQ(read_text(old / "resources" / "app" / "server.js"), "legacy server\n") << row.name;
    EXPECT_EQ(read_text(old / kExecutableName), "legacy bootstrap bytes") << row.name;
    for (const update_state::RecoveryRoot& root : intent->roots) {
      // Every root except update-seed has a live original and a backup.
      const bool live = root.name != "update-seed";
      EXPECT_EQ(root.original.has_value(), live) << row.name << " " << root.name;
      EXPECT_EQ(root.backup.has_value(), live) << row.name << " " << root.name;
    }
    EXPECT_EQ(error_text(verify_recovery_backups(f.context, *intent)), "") << row.name;
  }
}

// A link where an installation entry or a state record belongs, even one
// that leads nowhere, is never taken for a missing entry: a fresh
// installation over it would look empty.
TEST(PrepareRecovery, LinksWhereEntriesBelong) {
  struct Row {
    const char* name;
    std::string relative;  // below the install root
    std::function<std::string(const PrepareFixture&)> expected;
  };
  // Wraps a fixed message as a function of the fixture, so these rows fit beside rows whose text
  // includes fixture paths.
  const auto text = [](std::string t) { return [t](const PrepareFixture&) { return t; }; };
  const std::vector<Row> rows = {
      {"committed record", ".updates/committed.json",
       [](const PrepareFixture& f) { return "Reparse update path: " + (f.updates() / "committed.json").string(); }},
      {"pending update", ".updates/journal.json",
       text("Run the previous desktop to recover its pending update before installing")},
      {"pending installer", ".updates/installer.json",
       text("Pending installer must be recovered before preparing another transaction")},
      {"executable", kExecutableName, text("Installed payload does not identify one complete signed legacy baseline")},
      {"resources", "resources", text("Unowned installation bytes require explicit repair")},
      {"update-seed", "update-seed", text("Unowned installation bytes require explicit repair")},
  };
  for (const Row& row : rows) {
    PrepareFixture f;
    fs::create_directories(f.updates());
    f.write_highest(1, f.seed.release.digest);  // the payload itself was accepted before
    // The link's target does not exist, so the link dangles.
    fs::create_symlink(f.dir / "nowhere", f.install / row.relative);
    EXPECT_EQ(error_text(f.prepare()), row.expected(f)) << row.name;
    // No refusal leaves a workspace.
    EXPECT_FALSE(fs::exists(f.updates() / "installer-recovery")) << row.name;
  }
}

TEST(PrepareRecovery, BootstrapHashOfAnApplication) {
  const std::string hash(64, 'a');
  // Differs is false only when requiredBootstrapHash is a string equal to the hash.
  EXPECT_FALSE(bootstrap_hash_differs(JsonValue(JsonObject{{"requiredBootstrapHash", hash}}), hash));
  EXPECT_TRUE(bootstrap_hash_differs(JsonValue(JsonObject{{"requiredBootstrapHash", std::string(64, 'b')}}), hash));
  // A number, a missing member or a value that is not an object all count as different.
  EXPECT_TRUE(bootstrap_hash_differs(JsonValue(JsonObject{{"requiredBootstrapHash", 1}}), hash));
  EXPECT_TRUE(bootstrap_hash_differs(JsonValue(JsonObject{}), hash));
  EXPECT_TRUE(bootstrap_hash_differs(JsonValue(hash), hash));
}

// Cases on an installed committed release, each changing one thing (or two,
// where the order of two checks is the point). Rows follow the order in
// which prepare checks; "" marks a case that must still prepare.
TEST(PrepareRecovery, RefusalsInCheckOrder) {
  struct Row {
    const char* name;
    std::function<void(PrepareFixture&, const OldRelease&)> change;
    std::function<std::string(const PrepareFixture&)> expected;
  };
  const auto text = [](std::string t) { return [t](const PrepareFixture&) { return t; }; };
  // The schema is pasted in unquoted, so "1.0" stays a fractional JSON number. This record has no
  // txId member.
  const auto active = [](const char* schema) {
    return [schema](PrepareFixture& f, const OldRelease& old) {
      write_file(f.data / "skill-store" / "active.json", R"({"appReleaseId":")" + old.committed.appReleaseId +
                                                             R"(","schema":)" + schema + R"(,"skillSetId":")" +
                                                             old.committed.skillSetId + R"("})");
    };
  };
  const auto legacy_folder = [](PrepareFixture& f) {
    // Asks for adoption and makes the legacy folder non-empty.
    f.legacy = true;
    write_file(f.data.parent_path() / "local.zelko.gui" / "conversations-old.txt", "x");
  };
  const std::vector<Row> rows = {
      {"untouched", [](PrepareFixture&, const OldRelease&) {}, text("")},
      {"payload seed without its envelope",
       [](PrepareFixture& f, const OldRelease&) { fs::remove(f.payload / "envelope.json"); },
       text("No such file or directory (os error 2)")},
      {"target for another bootstrap",
       [](PrepareFixture& f, const OldRelease&) { f.context.bootstrapHash = base::sha256_hex("other"); },
       text("A signed installer with a new bootstrap is required")},
      {"installation path too long for its files",
       [](PrepareFixture& f, const OldRelease&) { f.context.installRoot = f.dir / std::string(250, 'i'); },
       [](const PrepareFixture& f) {
         // The expected text names the resources folder under the 250-character root.
         return "Unsupported MAX_PATH update root: " + (f.dir / std::string(250, 'i') / "resources").string();
       }},
      {"payload older than the accepted catalog, writer without id",
       [](PrepareFixture& f, const OldRelease&) {
         // Two faults together: a watermark at sequence 3 above the payload's sequence 2, and a
         // zero pid. The replay refusal shows that the catalog check comes first.
         f.write_highest(3, std::string(64, 'd'));
         f.writer.pid = 0;
       },
       text("Replayed signed catalog")},
      {"writer without process id, pending update",
       [](PrepareFixture& f, const OldRelease&) {
         // A zero pid with a pending journal: the writer check comes before the pending-update
         // check.
         f.writer.pid = 0;
         write_file(f.updates() / "journal.json", "{}");
       },
       text("Invalid installer writer identity")},
      {"writer without creation time", [](PrepareFixture& f, const OldRelease&) { f.writer.created = 0; },
       text("Invalid installer writer identity")},
      {"pending desktop update and pending installer",
       [](PrepareFixture& f, const OldRelease&) {
         // With both pending records, the desktop journal is reported before the installer record.
         write_file(f.updates() / "journal.json", "{}");
         write_file(f.updates() / "installer.json", "{}");
       },
       text("Run the previous desktop to recover its pending update before installing")},
      {"pending installer",
       [](PrepareFixture& f, const OldRelease&) { write_file(f.updates() / "installer.json", "{}"); },
       text("Pending installer must be recovered before preparing another transaction")},
      {"legacy profile missing", [](PrepareFixture& f, const OldRelease&) { f.legacy = true; },
       text("Both profile directories contain data or legacy source is missing")},
      {"legacy profile beside a data directory with data",
       [&](PrepareFixture& f, const OldRelease&) { legacy_folder(f); },
       text("Both profile directories contain data or legacy source is missing")},
      {"legacy profile beside a data root that is a file",
       [&](PrepareFixture& f, const OldRelease&) {
         legacy_folder(f);
         // The data root is replaced by a regular file, so the OS error for "not a directory"
         // surfaces.
         fs::remove_all(f.data);
         write_file(f.data, "file");
       },
       text("Not a directory (os error 20)")},
      {"legacy profile over a committed installation",
       [&](PrepareFixture& f, const OldRelease&) {
         legacy_folder(f);
         // The data directory is emptied, but committed.json still names an installed profile, so
         // adoption is refused.
         fs::remove_all(f.data);
         fs::create_directories(f.data);
       },
       text("Committed profile cannot be replaced by a legacy directory")},
      {"committed catalog never accepted",
       [](PrepareFixture& f, const OldRelease&) { f.write_highest(1, std::string(64, 'd')); },
       text("Old committed has no accepted watermark provenance")},
      {"accepted watermark above the committed catalog",
       [](PrepareFixture& f, const OldRelease&) { f.write_highest(2, f.seed.release.digest); }, text("")},
      {"live executable without committed state",
       [](PrepareFixture& f, const OldRelease&) { fs::remove(f.updates() / "committed.json"); },
       text("Installed payload does not identify one complete signed legacy baseline")},
      {"leftover resources without an installation",
       [](PrepareFixture& f, const OldRelease&) {
         // With both the committed record and the executable gone, only the resources are left,
         // and nothing owns them.
         fs::remove(f.updates() / "committed.json");
         fs::remove(f.install / kExecutableName);
       },
       text("Unowned installation bytes require explicit repair")},
      {"old executable changed",
       [](PrepareFixture& f, const OldRelease&) { write_file(f.install / kExecutableName, "old bootstrap bytez"); },
       text("Old bootstrap hash mismatch")},
      {"old executable missing and the running one is newer",
       [](PrepareFixture& f, const OldRelease&) { fs::remove(f.install / kExecutableName); },
       text("Old bootstrap hash mismatch")},
      {"old executable missing and the running one is unknown",
       [](PrepareFixture& f, const OldRelease&) {
         fs::remove(f.install / kExecutableName);
         // With no known running executable, there is nothing to restore a missing old executable
         // from.
         f.executable.reset();
       },
       text("Trusted old bootstrap repair source unavailable")},
      {"old executable missing and the running one is the old one",
       [](PrepareFixture& f, const OldRelease& old) {
         fs::remove(f.install / kExecutableName);
         // The running file holds the old bootstrap bytes, so it can stand in for the missing one
         // and prepare goes on.
         write_file(f.running, old.bootstrap);
       },
       text("")},
      {"distribution changed",
       [](PrepareFixture& f, const OldRelease&) { write_file(f.install / "distribution.json", R"({"version":"x"})"); },
       [](const PrepareFixture& f) {
         // The written text {"version":"x"} is 15 bytes, so the message compares the signed size
         // with 15.
         return "Update size mismatch: " + (f.install / "distribution.json").string() + " (expected " +
                std::to_string(f.seed.release.distribution.size()) + " bytes, found 15)";
       }},
      {"distribution missing",
       [](PrepareFixture& f, const OldRelease&) { fs::remove(f.install / "distribution.json"); }, text("")},
      {"old skill package missing",
       [](PrepareFixture& f, const OldRelease&) { fs::remove_all(f.data / "skill-store" / "packages"); },
       text("No such file or directory (os error 2)")},
      {"update-seed of another bootstrap",
       [](PrepareFixture& f, const OldRelease&) {
         fs::remove_all(f.install / "update-seed");
         // The replacement seed is signed for a bootstrap hash of 64 '5' characters, but keeps the
         // old server bytes.
         write_seed(f.install / "update-seed", make_seed(f.dir / "other-work", {.bootstrap_hash = std::string(64, '5'),
                                                                                .server = "old server\n"}));
       },
       text("Old seed has another bootstrap")},
      {"active set of another schema", active("2"), text("Unknown skill projection")},
      {"active set with a fractional schema", active("1.0"), text("Unknown skill projection")},
      {"active set without its release",
       [](PrepareFixture& f, const OldRelease& old) {
         // Only appReleaseId is left out; the schema and the set id are still valid.
         write_file(f.data / "skill-store" / "active.json",
                    R"({"schema":1,"skillSetId":")" + old.committed.skillSetId + R"("})");
       },
       text("Missing string: appReleaseId")},
  };
  for (const Row& row : rows) {
    // Each row starts from a freshly installed committed release, with the payload at sequence 2.
    PrepareFixture f({.sequence = 2});
    const OldRelease old = install_committed_release(f);
    row.change(f, old);
    // The watermark's bytes are read after the change, so the change itself is not counted against
    // prepare.
    const std::string highest = read_text(f.updates() / "highest.json");
    const LivePicture before = live_picture(f);
    EXPECT_EQ(error_text(f.prepare()), row.expected(f)) << row.name;
    EXPECT_EQ(live_picture(f), before) << row.name;
    // Expected text is computed per fixture because some messages include fixture paths.
    if (!row.expected(f).empty()) {
      // A refusal writes nothing at all.
      EXPECT_FALSE(fs::exists(f.updates() / "installer-recovery")) << row.name;
      // A refusal leaves no stage beside the data directory and no change to the watermark.
      EXPECT_EQ(stages_beside(f.data), std::set<std::string>{}) << row.name;
      EXPECT_EQ(read_text(f.updates() / "highest.json"), highest) << row.name;
    } else {
      auto intent = read_recovery_intent(f.context);
      ASSERT_TRUE(intent) << row.name << ": " << intent.error();
      // A row that prepares must also record backups that verify.
      EXPECT_EQ(error_text(verify_recovery_backups(f.context, *intent)), "") << row.name;
    }
  }
}

}  // namespace
}  // namespace velmora::update_recovery
