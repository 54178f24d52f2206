// The start-up reconciliation over real installations signed with the test
// key, with the installer work the program hands it: the first-run seed,
// the checks of a committed state, a lost skill store, installer intents of
// both schemas and a pending journal. Each case states exactly which files
// of the installation and the data directory the pass changed.

#include "update/reconcile/reconcile.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "fixtures/committed_link_cases.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/temp_dir.hpp"
#include "install_fixture.hpp"
#include "main/installer_work.hpp"
#include "platform/basics/environment.hpp"
#include "platform/basics/host.hpp"
#include "platform/processes/process.hpp"
#include "signing/key.hpp"
#include "signing/legacy.hpp"
#include "signing/release.hpp"
#include "tree_snapshot.hpp"
#include "update/skill_store/skill_store.hpp"
#include "update/transaction/apply.hpp"
#include "update_recovery/committed_fixtures.hpp"
#include "update_state/files/reparse.hpp"
#include "update_state/records/state_files.hpp"

namespace velmora::update {
namespace {

namespace fs = std::filesystem;
using base::JsonObject;
using base::JsonValue;
using testing::changed_files;
using testing::TreeSnapshot;
using update_state::Committed;
using velmora::testing::error_text;
using velmora::testing::read_text;
using Paths = std::set<std::string>;

const std::string kSkillsSource = "resources/python/Lib/site-packages/pellomar/skills";

using velmora::testing::put;

Result<void> reconcile(const UpdaterContext& context) {
  return reconcile_update_state(context, main::installer_work());
}

// An installation as an installer leaves it for its first start: the
// executable, resources with the release's skills in their seed folder,
// distribution.json and update-seed; an empty data directory.
struct SeedInstallation {
  velmora::testing::TempDir dir;
  fs::path install = testing::install_root_of(dir.path());
  fs::path material = dir / "material";
  signing::Release release;
  std::optional<UpdaterContext> context;

  SeedInstallation() {
    put(material / "resources/app/server.js", "server\n");
    put(material / kSkillsSource / "alpha/SKILL.md", "# Alpha\n");
    put(material / kSkillsSource / "beta/SKILL.md", "# Beta\n");
    release = make(material / kSkillsSource, std::nullopt, 1);
    put(install / platform::kExecutableName, "the running executable");
    const fs::path resources = material / "resources";
    EXPECT_TRUE(signing::write_update_seed(install, release, &resources));
    fs::create_directories(testing::data_root_of(dir.path()));
    auto opened = testing::open_test_context(dir.path());
    EXPECT_TRUE(opened) << opened.error();
    if (opened) context.emplace(std::move(*opened));
  }

  // A release of the same resources with `skills` active.
  signing::Release make(const fs::path& skills, std::optional<fs::path> seed_skills, std::uint64_t sequence) const {
    signing::ReleaseSpec spec;
    spec.resources = material / "resources";
    spec.skills = skills;
    spec.seed_skills = std::move(seed_skills);
    spec.bootstrap_hash = testing::kBootstrapHash;
    spec.sequence = sequence;
    spec.channel = signing::test_trust_spec().channel;
    spec.key_id = signing::test_trust_spec().key_id;
    auto made = signing::make_release(spec, signing::test_key_pair());
    EXPECT_TRUE(made) << made.error();
    return made ? *made : signing::Release{};
  }

  // An update's release: beta changed in its active set, the installed
  // skills as its seed set.
  signing::Release update_release() const {
    put(material / "update-skills/alpha/SKILL.md", "# Alpha\n");
    put(material / "update-skills/beta/SKILL.md", "# Beta two\n");
    return make(material / "update-skills", material / kSkillsSource, 2);
  }

  const fs::path& data() const { return context->dataRoot; }
  fs::path updates(std::string_view name) const { return install / ".updates" / name; }
  fs::path active() const { return active_skill_set_path(data()); }
  Committed committed() const { return *update_state::read_committed(updates("committed.json")); }
  void write_committed(const Committed& record) const {
    ASSERT_TRUE(update_state::write_state_committed(updates("committed.json"), record).has_value());
  }

  // The installation and the data directory, as "install/..." and "data/...".
  TreeSnapshot state() const {
    TreeSnapshot all;
    for (const auto& [prefix, root] : {std::pair{"install/", install}, std::pair{"data/", data()}})
      for (auto& [path, content] : testing::snapshot_tree(root)) all[prefix + path] = content;
    return all;
  }
};

std::string active_text(const Committed& record, const std::string& tx_id = "null") {
  return R"({"appReleaseId":")" + record.appReleaseId + R"(","schema":1,"skillSetId":")" + record.skillSetId +
         R"(","txId":)" + tx_id + "}";
}

// The files a catalog's packages and set file occupy in the data directory.
Paths skill_store_files(const std::string& catalog_text, const std::string& set_id) {
  Paths paths{"data/skill-store/sets/" + set_id + ".json"};
  const JsonValue catalog = *base::parse_strict_json(catalog_text, 1 << 20);
  for (const JsonValue& skill : catalog.find("skills")->as_list())
    for (const JsonValue& file : skill.find("files")->as_list())
      paths.insert("data/skill-store/packages/" + skill.find("id")->as_string() + "/" +
                   skill.find("revision")->as_string() + "/" + file.find("path")->as_string());
  return paths;
}

TEST(Reconcile, FirstStartCommitsTheSeedRelease) {
  SeedInstallation f;
  ASSERT_TRUE(f.context);
  const TreeSnapshot before = f.state();
  ASSERT_EQ(error_text(reconcile(*f.context)), "");
  const TreeSnapshot after = f.state();

  const Committed committed = f.committed();
  EXPECT_EQ(committed.origin, "app-seed");
  EXPECT_TRUE(committed.receipt.is_null());
  EXPECT_EQ(committed.skillsBase64, committed.seedSkillsBase64);
  EXPECT_EQ(committed.skillSetId, f.release.skill_set_id);
  EXPECT_EQ(committed.appReleaseId, f.release.app_release_id);
  EXPECT_EQ(committed.dataRoot, f.data().string());
  EXPECT_EQ(read_text(f.updates("highest.json")), R"({"digest":")" + f.release.digest + R"(","sequence":1})");
  EXPECT_EQ(read_text(f.active()), active_text(committed));
  const JsonValue skills = *base::parse_strict_json(f.release.skills, 1 << 20);
  EXPECT_EQ(error_text(verify_skill_packages(f.data(), skills)), "");

  Paths expected = skill_store_files(f.release.skills, f.release.skill_set_id);
  expected.insert({"install/.updates/committed.json", "install/.updates/highest.json", "data/skill-store/active.json"});
  EXPECT_EQ(changed_files(before, after), expected);

  // The next start finds everything in place and changes nothing.
  ASSERT_EQ(error_text(reconcile(*f.context)), "");
  EXPECT_EQ(changed_files(after, f.state()), Paths{});
}

TEST(Reconcile, FirstStartRefusalsWriteNothing) {
  struct Row {
    const char* name;
    std::function<void(SeedInstallation&)> change;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"one extra file in resources", [](SeedInstallation& f) { put(f.install / "resources/app/extra.js", ""); },
       "Unexpected update inventory entry"},
      {"no app.json in update-seed", [](SeedInstallation& f) { fs::remove(f.install / "update-seed/app.json"); },
       "No such file or directory (os error 2)"},
  };
  for (const Row& row : rows) {
    SeedInstallation f;
    ASSERT_TRUE(f.context);
    row.change(f);
    const TreeSnapshot before = f.state();
    EXPECT_EQ(error_text(reconcile(*f.context)), row.error) << row.name;
    EXPECT_EQ(changed_files(before, f.state()), Paths{}) << row.name;
    EXPECT_FALSE(fs::exists(f.updates("committed.json"))) << row.name;
  }
}

TEST(Reconcile, CommittedStateChecksReadOnly) {
  struct Row {
    const char* name;
    std::function<void(SeedInstallation&)> change;
    std::string error;
  };
  const auto watermark = [](std::string text) {
    return [text](SeedInstallation& f) { put(f.updates("highest.json"), text); };
  };
  const std::string digest(64, 'd');
  const std::vector<Row> rows = {
      {"no highest.json", [](SeedInstallation& f) { fs::remove(f.updates("highest.json")); },
       "No such file or directory (os error 2)"},
      {"sequence zero", watermark(R"({"digest":")" + digest + R"(","sequence":0})"), "Invalid number: sequence"},
      {"sequence above 2^53 - 1", watermark(R"({"digest":")" + digest + R"(","sequence":9007199254740992})"),
       "Invalid number: sequence"},
      {"no digest", watermark(R"({"sequence":1})"), "Missing string: digest"},
      {"digest in capitals", watermark(R"({"digest":")" + std::string(64, 'D') + R"(","sequence":1})"),
       "Invalid SHA256"},
      // Only the form is checked: another catalog's values pass.
      {"the largest sequence and another digest",
       watermark(R"({"digest":")" + digest + R"(","sequence":9007199254740991})"), ""},
      {"conversations as an object",
       [](SeedInstallation& f) { put(f.data() / "conversations.json", R"({"version":2,"conversations":{}})"); },
       "Invalid conversations index"},
      {"conversations.json without conversations",
       [](SeedInstallation& f) { put(f.data() / "conversations.json", R"({"version":2})"); },
       "Invalid conversations index"},
  };
  for (const Row& row : rows) {
    SeedInstallation f;
    ASSERT_TRUE(f.context);
    ASSERT_EQ(error_text(reconcile(*f.context)), "");
    row.change(f);
    const TreeSnapshot before = f.state();
    EXPECT_EQ(error_text(reconcile(*f.context)), row.error) << row.name;
    EXPECT_EQ(changed_files(before, f.state()), Paths{}) << row.name;
  }
}

// A start in a process of its own, killed by SIGKILL at `point`. The test's
// own context is closed meanwhile: a start holds the installation's locks.
void start_killed_at(SeedInstallation& f, const std::string& point) {
  f.context.reset();
  platform::SpawnRequest request{
      VELMORA_START_DRIVER, {f.dir.path().string(), point}, "", platform::environment_entries()};
  auto spawned = platform::spawn_in_job(request);
  ASSERT_TRUE(spawned) << spawned.error().text;
  spawned->pipes.stdin_write.reset();
  auto output = platform::read_at_most(spawned->pipes.stdout_read, 1 << 16);
  auto status = spawned->child.wait();
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(!status->code && status->signal == 9) << point << ": " << output.value_or(std::string());
  auto opened = testing::open_test_context(f.dir.path());
  ASSERT_TRUE(opened) << opened.error();
  f.context.emplace(std::move(*opened));
}

// A start killed inside its copy of the seed skills (a power cut) leaves a
// part-filled staging folder. No other start can be copying while a start
// holds the data directory, so the next start clears that folder and
// copies again: the first run is committed, the lost store rebuilt.
TEST(Reconcile, AStartKilledInsideTheSeedCopyIsFinishedByTheNextStart) {
  struct Row {
    const char* name;
    bool committed_before;  // the first run was done, then the skill store lost
    std::string point;
    std::string left;  // the staging folder the killed start leaves
  };
  const std::vector<Row> rows = {
      {"first run, the first skill's staging folder made", false, "make_directory@alpha", "alpha"},
      {"first run, the first skill's file created empty", false, "create_file@SKILL.md#1", "alpha"},
      {"first run, the first skill installed, the second's file created", false, "create_file@SKILL.md#2", "beta"},
      {"lost skill store, the first skill's file created empty", true, "create_file@SKILL.md#1", "alpha"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SeedInstallation f;
    ASSERT_TRUE(f.context);
    if (row.committed_before) {
      ASSERT_EQ(error_text(reconcile(*f.context)), "");
      fs::remove_all(f.data() / "skill-store");
    }
    const TreeSnapshot before = f.state();
    start_killed_at(f, row.point);
    const fs::path left = f.data() / "skill-store/staging/seed" / row.left;
    ASSERT_TRUE(fs::is_directory(fs::symlink_status(left)));
    ASSERT_EQ(fs::exists(f.updates("committed.json")), row.committed_before);

    ASSERT_EQ(error_text(reconcile(*f.context)), "");
    EXPECT_FALSE(fs::exists(fs::symlink_status(left)));
    const Committed committed = f.committed();
    EXPECT_EQ(committed.origin, "app-seed");
    EXPECT_EQ(committed.skillSetId, f.release.skill_set_id);
    EXPECT_EQ(read_text(f.active()), active_text(committed));
    const JsonValue skills = *base::parse_strict_json(f.release.skills, 1 << 20);
    EXPECT_EQ(error_text(verify_skill_packages(f.data(), skills)), "");
    Paths expected = skill_store_files(f.release.skills, f.release.skill_set_id);
    expected.insert("data/skill-store/active.json");
    if (!row.committed_before) expected.insert({"install/.updates/committed.json", "install/.updates/highest.json"});
    EXPECT_EQ(changed_files(before, f.state()), expected);
  }
}

// A link at or in the seed staging slot is not the leftover of a start:
// the start refuses it by name, follows it nowhere and leaves it alone.
TEST(Reconcile, ALinkInTheSeedStagingSlotIsRefusedNotFollowed) {
  struct Row {
    const char* name;
    std::string link;  // below skill-store/staging
  };
  const std::vector<Row> rows = {{"the slot", "seed"}, {"a skill's folder in the slot", "seed/alpha"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SeedInstallation f;
    ASSERT_TRUE(f.context);
    const fs::path elsewhere = f.dir / "elsewhere";
    put(elsewhere / "alpha/SKILL.md", "# someone else's\n");
    const fs::path link = f.data() / "skill-store/staging" / row.link;
    fs::create_directories(link.parent_path());
    fs::create_directory_symlink(row.link == "seed" ? elsewhere : elsewhere / "alpha", link);

    EXPECT_EQ(error_text(reconcile(*f.context)), "Reparse update path: " + link.string());
    EXPECT_EQ(read_text(elsewhere / "alpha/SKILL.md"), "# someone else's\n");
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_FALSE(fs::exists(f.updates("committed.json")));
  }
}

// committed.json that is a link, wherever it leads, is refused; only a
// truly absent one starts the first-run seed.
TEST(Reconcile, ALinkAtCommittedJsonIsRefusedNotSeeded) {
  for (const auto& row : velmora::testing::kCommittedLinkCases) {
    SeedInstallation f;
    ASSERT_TRUE(f.context);
    put(f.updates("real.json"), "{}");
    fs::create_symlink(row.target, f.updates("committed.json"));
    EXPECT_EQ(error_text(reconcile(*f.context)), "Reparse update path: " + f.updates("committed.json").string())
        << row.name;
    // No first-run seed ran: no watermark, no skill store, the link as it was.
    EXPECT_FALSE(fs::exists(fs::symlink_status(f.updates("highest.json")))) << row.name;
    EXPECT_FALSE(fs::exists(fs::symlink_status(f.data() / "skill-store"))) << row.name;
    EXPECT_EQ(fs::read_symlink(f.updates("committed.json")), row.target) << row.name;
    EXPECT_EQ(read_text(f.updates("real.json")), "{}") << row.name;
  }
}

// A data directory whose skill store was deleted: without saved
// conversations the installation's seed set is installed again and becomes
// the committed set; with one the pass refuses the missing packages.
TEST(Reconcile, LostSkillStore) {
  SeedInstallation seeded;
  ASSERT_TRUE(seeded.context);
  ASSERT_EQ(error_text(reconcile(*seeded.context)), "");
  const Committed seed = seeded.committed();
  const TreeSnapshot complete = seeded.state();
  fs::remove_all(seeded.data() / "skill-store");
  ASSERT_EQ(error_text(reconcile(*seeded.context)), "");
  EXPECT_EQ(changed_files(complete, seeded.state()), Paths{}) << "the seed state comes back as it was";
  EXPECT_EQ(seeded.committed(), seed);

  const std::string tx_id(testing::kTxId);
  const JsonValue receipt(JsonObject{{"txId", JsonValue(tx_id)}, {"type", JsonValue("update")}});
  for (const bool saved : {false, true}) {
    SCOPED_TRACE(saved ? "one saved conversation" : "an empty conversations array");
    SeedInstallation f;
    ASSERT_TRUE(f.context);
    ASSERT_EQ(error_text(reconcile(*f.context)), "");
    const signing::Release update = f.update_release();
    Committed updated = signing::committed_of(update, f.data().string(), "update");
    updated.receipt = receipt;
    f.write_committed(updated);
    put(f.data() / "conversations.json",
        saved ? R"({"version":2,"conversations":[{"id":"c1"}]})" : R"({"version":2,"conversations":[]})");
    fs::remove_all(f.data() / "skill-store");
    const TreeSnapshot lost = f.state();
    const std::string error = error_text(reconcile(*f.context));

    if (saved) {
      EXPECT_EQ(error, "No such file or directory (os error 2)");
      EXPECT_EQ(changed_files(lost, f.state()), Paths{});
      EXPECT_EQ(f.committed(), updated);
      continue;
    }
    ASSERT_EQ(error, "");
    Committed expected = updated;
    expected.skillSetId = update.seed_skill_set_id;
    expected.skillsBase64 = updated.seedSkillsBase64;
    expected.origin = "app-seed";
    EXPECT_EQ(f.committed(), expected);
    EXPECT_EQ(expected.skillSetId, f.release.skill_set_id);
    EXPECT_EQ(read_text(f.active()), active_text(expected, "\"" + tx_id + "\""));
    Paths files = skill_store_files(update.seed_skills, update.seed_skill_set_id);
    files.insert({"install/.updates/committed.json", "data/skill-store/active.json"});
    EXPECT_EQ(changed_files(lost, f.state()), files);
  }
}

// A schema-1 installer intent left in installer.json: completed when its
// target is the committed state, discarded while "prepared", else refused.
TEST(Reconcile, SchemaOneInstallerIntent) {
  struct Row {
    const char* name;
    const char* phase;
    bool committed;  // the intent's target is committed.json
    std::function<void(SeedInstallation&)> change;
    std::string error;
    Paths changed;
  };
  const std::vector<Row> rows = {
      {"prepared, another target", "prepared", false, {}, "", {"install/.updates/installer.json"}},
      {"copying, another target",
       "copying",
       false,
       {},
       "Installer repair required: run the same signed installer again",
       {}},
      {"copying, its target committed",
       "copying",
       true,
       [](SeedInstallation& f) { put(f.install / "distribution.json", "{}"); },
       "",
       {"install/.updates/installer.json", "install/distribution.json"}},
      {"its target committed, another executable installed",
       "copying",
       true,
       [](SeedInstallation& f) { put(f.install / platform::kExecutableName, "another executable"); },
       "Installed bootstrap bytes mismatch; repair required",
       {}},
  };
  for (const Row& row : rows) {
    SeedInstallation f;
    ASSERT_TRUE(f.context);
    ASSERT_EQ(error_text(reconcile(*f.context)), "");
    update_state::Intent intent;
    intent.schema = 1;
    intent.phase = row.phase;
    intent.installIdentity = *update_state::directory_identity(f.install);
    intent.dataIdentity = *update_state::directory_identity(f.data());
    intent.target = row.committed ? f.committed() : signing::committed_of(f.update_release(), f.data().string());
    ASSERT_TRUE(update_state::write_state_intent(f.updates("installer.json"), intent).has_value());
    if (row.change) row.change(f);
    const TreeSnapshot before = f.state();
    EXPECT_EQ(error_text(reconcile(*f.context)), row.error) << row.name;
    EXPECT_EQ(changed_files(before, f.state()), row.changed) << row.name;
    if (row.error.empty()) {
      EXPECT_EQ(read_text(f.install / "distribution.json"), f.release.distribution) << row.name;
    }
  }
}

// A recovery transaction's record left in installer.json: rolled forward
// when its target is committed, else refused before anything changes.
TEST(Reconcile, RecoveryIntent) {
  namespace recovery = update_recovery::testing;
  {
    SCOPED_TRACE("target committed");
    recovery::CommittedRecovery f;
    const std::string committed = read_text(f.install / ".updates/committed.json");
    ASSERT_EQ(error_text(reconcile(f.context)), "");
    EXPECT_FALSE(fs::exists(f.install / ".updates/installer.json"));
    EXPECT_EQ(read_text(f.store / "active.json"), f.active_text());
    EXPECT_EQ(read_text(f.install / ".updates/committed.json"), committed);
    // Nothing is left to do at the next start.
    const TreeSnapshot done = testing::snapshot_tree(f.dir.path());
    ASSERT_EQ(error_text(reconcile(f.context)), "");
    EXPECT_EQ(changed_files(done, testing::snapshot_tree(f.dir.path())), Paths{});
  }
  {
    SCOPED_TRACE("target not committed");
    recovery::RecoveryFixture f;
    recovery::install_target(f);
    ASSERT_EQ(f.write(), "");
    const TreeSnapshot before = testing::snapshot_tree(f.dir.path());
    EXPECT_EQ(error_text(reconcile(f.context)), "Target is not committed");
    EXPECT_EQ(changed_files(before, testing::snapshot_tree(f.dir.path())), Paths{});
  }
}

// .updates/next is moved aside at the end of a pass, unless a journal whose
// cleanup had to be postponed still owns it.
TEST(Reconcile, StaleNextIsMovedAsideOnlyWithoutAJournal) {
  for (const bool journal : {false, true}) {
    SCOPED_TRACE(journal ? "journal kept" : "no journal");
    velmora::testing::TempDir dir;
    auto prepared = testing::prepare_update(dir.path());
    ASSERT_TRUE(prepared) << prepared.error();
    auto context = testing::open_test_context(dir.path());
    ASSERT_TRUE(context) << context.error();
    const fs::path updates = context->installRoot / ".updates";
    if (journal) {
      // An update whose health check failed is rolled back and cleaned up;
      // its journal is put back, and a link in next makes the recovery's
      // cleanup fail, which it postpones, keeping the journal.
      std::string journal_text;
      std::atomic<bool> cancelled{false};
      const HealthRunner stop = [&](const UpdaterContext&, const fs::path&, const JsonValue&) -> Result<void> {
        journal_text = read_text(updates / "journal.json");
        return fail("stop here");
      };
      ASSERT_EQ(error_text(apply_update(*context, testing::kTxId, prepared->fresh.release.digest, cancelled, stop)),
                "stop here");
      put(updates / "journal.json", journal_text);
      put(updates / "next/keep.txt", "kept");
      fs::create_symlink("keep.txt", updates / "next/link");
    }
    const TreeSnapshot before = testing::snapshot_tree(updates);
    ASSERT_EQ(error_text(reconcile(*context)), "");
    EXPECT_EQ(fs::exists(updates / "journal.json"), journal);
    EXPECT_EQ(fs::exists(updates / "next"), journal);
    Paths moved;
    if (!journal) {
      for (const auto& [path, content] : before) {
        if (!path.starts_with("next/")) continue;
        moved.insert(path);
        moved.insert("abandoned/*/" + path.substr(5));
      }
      ASSERT_FALSE(moved.empty());
    } else {
      moved = {"last-attempt.json"};  // the postponed cleanup, recorded by the journal's recovery
    }
    EXPECT_EQ(changed_files(before, testing::snapshot_tree(updates)), moved);
  }
}

}  // namespace
}  // namespace velmora::update
