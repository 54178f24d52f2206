// The publication frontier on real files: what is missing from the data
// directory becomes the fewest whole publications, what is present must be
// the signed content, and the record names every publication before the
// first move into the data directory.

#include "update_recovery/transaction/immutable_publication.hpp"

#include <gtest/gtest.h>

#include "fixtures/error_text.hpp"
#include "platform/basics/test_hooks.hpp"
#include "update_recovery/copy/skill_store_staging.hpp"
#include "update_recovery/model/recovery_intent.hpp"
#include "update_recovery/transaction_fixtures.hpp"

namespace velmora::update_recovery {
namespace {

using namespace testing;
using update_state::Publication;
using velmora::testing::error_text;

// Prepares a transaction, copies and fills it, and stages the target's skill store under
// stage/publish/skill-store, ready for publish_immutable_sets. Members initialize in declaration
// order, so f must come first: catalog is parsed from f's seed, and revision, package and set
// derive from catalog and f.
struct Copied {
  PreparedTransaction f{TransactionSpec{}};
  JsonValue catalog = *base::parse_strict_json(f.seed.release.skills, 1 << 20);
  // Uses the revision of the catalog's first skill, which the package path below is built from.
  std::string revision = catalog.find("skills")->as_list()[0].find("revision")->as_string();
  std::string package = "skill-store/packages/alpha/" + revision;
  std::string set = "skill-store/sets/" + f.intent.target.skillSetId + ".json";

  Copied() {
    copy_and_fill(f);
    auto staged =
        stage_skill_store(f.stage / "publish" / "skill-store", catalog, layout::seed_skills_source(f.install), false);
    EXPECT_TRUE(staged) << staged.error();
  }

  // The target's whole store, as it would be in the data directory.
  void put_store() {
    // Uses the same staging call as the constructor, but aimed at the data directory, so the data
    // directory holds exactly the signed content.
    auto staged = stage_skill_store(f.data / "skill-store", catalog, layout::seed_skills_source(f.install), false);
    ASSERT_TRUE(staged) << staged.error();
  }
};

TEST(PublishImmutableSets, FrontierOfWhatIsMissing) {
  struct Row {
    const char* name;
    std::function<void(Copied&)> arrange;
    std::function<std::vector<std::string>(const Copied&)> paths;  // the frontier
    std::string expected;                                          // error text, "" for success
  };
  // Used for rows where nothing is published, either because everything is present or because the
  // call must fail.
  const auto none = [](const Copied&) { return std::vector<std::string>{}; };
  const std::vector<Row> rows = {
      {"no skill store", [](Copied&) {}, [](const Copied&) { return std::vector<std::string>{"skill-store"}; }, ""},
      {"every package but no set file",
       [](Copied& c) {
         c.put_store();
         fs::remove(c.f.data / c.set);
       },
       [](const Copied& c) { return std::vector<std::string>{c.set}; }, ""},
      {"another revision of the skill installed",
       [](Copied& c) {
         c.put_store();
         // Alpha is still present, but under a different 64-character revision, so only this
         // revision's package is missing.
         fs::rename(c.f.data / c.package, c.f.data / "skill-store/packages/alpha" / std::string(64, 'a'));
       },
       [](const Copied& c) { return std::vector<std::string>{c.package}; }, ""},
      {"a store without the skill",
       [](Copied& c) {
         c.put_store();
         fs::remove_all(c.f.data / "skill-store/packages/alpha");
       },
       [](const Copied&) { return std::vector<std::string>{"skill-store/packages/alpha"}; }, ""},
      {"everything present", [](Copied& c) { c.put_store(); }, none, ""},
      {"a present package file with changed bytes",
       [](Copied& c) {
         c.put_store();
         write_file(c.f.data / c.package / "SKILL.md", "# Alphx\n");
       },
       none, "Update hash mismatch: {data}/" + std::string("skill-store/packages/alpha/{revision}/SKILL.md")},
      {"packages is a file", [](Copied& c) { write_file(c.f.data / "skill-store" / "packages", ""); }, none,
       "Immutable publication parent is not a directory"},
      {"the set file describes another set",
       [](Copied& c) {
         c.put_store();
         JsonValue other = c.catalog;
         other.as_object()["skills"].as_list()[0].as_object()["id"] = "beta";
         write_file(c.f.data / c.set, base::write_json(other));
       },
       none, "Immutable set conflict"},
      {"the set file written by another encoder",
       [](Copied& c) {
         c.put_store();
         // A leading space and a trailing newline still succeed, so a present set file is compared
         // by its content, not its bytes.
         write_file(c.f.data / c.set, " " + base::write_json(c.catalog) + "\n");
       },
       none, ""},
      {"the staged store holds one file more",
       [](Copied& c) {
         // A file added to the staged store, beyond the signed content, must fail.
         write_file(c.f.stage / "publish" / "skill-store" / "packages" / "alpha" / c.revision / "x", "");
       },
       none, "Unexpected update inventory entry"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Copied c;
    row.arrange(c);
    // The data root is bound against the identity recorded in the intent before publishing, and
    // publishing uses that binding.
    auto bound = bind_root(c.f.data, c.f.intent.dataIdentity);
    ASSERT_TRUE(bound) << bound.error();
    // The intent is passed mutably: the call fills intent.publications, which are then compared
    // with what was written to disk.
    update_state::RecoveryIntent intent = c.f.on_disk();
    const std::vector<JsonValue> catalogs = {c.catalog};
    std::string expected = row.expected;
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"{data}", c.f.data.string()},
                                     std::pair<std::string, std::string>{"{revision}", c.revision}})
      if (const auto at = expected.find(key); at != std::string::npos) expected.replace(at, key.size(), value);
    EXPECT_EQ(error_text(publish_immutable_sets(c.f.context, intent, catalogs, *bound)), expected);

    const update_state::RecoveryIntent recorded = c.f.on_disk();
    // On failure, the on-disk record stays in phase "copying" with no publications.
    if (!expected.empty()) {
      EXPECT_EQ(recorded.phase, "copying");
      EXPECT_TRUE(recorded.publications.empty());
      continue;
    }
    EXPECT_EQ(recorded.phase, "publishing");
    EXPECT_EQ(recorded.publications, intent.publications);
    std::vector<std::string> paths;
    for (const Publication& p : recorded.publications) paths.push_back(p.path);
    EXPECT_EQ(paths, row.paths(c));
    // The record reads back, and nothing has moved into the data directory.
    EXPECT_EQ(error_text(read_recovery_intent(c.f.context)), "");
    // Each recorded publication is still absent from the data directory, while its staged object
    // exists with the recorded identity.
    for (const Publication& p : recorded.publications) {
      EXPECT_FALSE(fs::exists(c.f.data / p.path)) << p.path;
      EXPECT_EQ(recovery_identity(c.f.stage / "publish" / p.path).value_or("?"), p.identity);
    }
  }
}

TEST(PublishImmutableSets, WholeStoreAndSetFileEntries) {
  {
    Copied c;
    auto bound = bind_root(c.f.data, c.f.intent.dataIdentity);
    ASSERT_TRUE(bound);
    update_state::RecoveryIntent intent = c.f.on_disk();
    const std::vector<JsonValue> catalogs = {c.catalog};
    ASSERT_EQ(error_text(publish_immutable_sets(c.f.context, intent, catalogs, *bound)), "");
    ASSERT_EQ(intent.publications.size(), 1u);
    const Publication& store = intent.publications[0];
    // A whole-store publication is a directory whose parent is the data directory, and its files
    // are listed relative to the store.
    EXPECT_TRUE(store.directory);
    EXPECT_EQ(store.parentIdentity, c.f.intent.dataIdentity);
    std::vector<std::string> files;
    for (const JsonValue& entry : store.files.as_list()) files.push_back(entry.find("path")->as_string());
    EXPECT_EQ(files, (std::vector<std::string>{"packages/alpha/" + c.revision + "/SKILL.md",
                                               "sets/" + c.f.intent.target.skillSetId + ".json"}));
  }
  {
    Copied c;
    c.put_store();
    fs::remove(c.f.data / c.set);
    auto bound = bind_root(c.f.data, c.f.intent.dataIdentity);
    ASSERT_TRUE(bound);
    update_state::RecoveryIntent intent = c.f.on_disk();
    // The same catalog twice: its package and set are listed once.
    const std::vector<JsonValue> catalogs = {c.catalog, c.catalog};
    ASSERT_EQ(error_text(publish_immutable_sets(c.f.context, intent, catalogs, *bound)), "");
    ASSERT_EQ(intent.publications.size(), 1u);
    const Publication& set = intent.publications[0];
    EXPECT_FALSE(set.directory);
    ASSERT_EQ(set.files.as_list().size(), 1u);
    EXPECT_EQ(set.files.as_list()[0].find("path")->as_string(), c.f.intent.target.skillSetId + ".json");
    // A lone set file is a file publication whose parent is the data directory's sets folder, so
    // its one path is just the file name.
    EXPECT_EQ(set.parentIdentity, *update_state::directory_identity(c.f.data / "skill-store" / "sets"));
  }
}

TEST(PublishImmutableSets, FinalizeRecordsTheFrontierBeforeTheFirstMove) {
  PreparedTransaction f({.upgrade = true, .receipt = true});
  copy_and_fill(f);
  std::vector<Publication> recorded;
  std::string phase;
  bool store_present = true;
  platform::test_hooks::set_observer([&](std::string_view point, std::string_view name) {
    // Only the first rename of skill-store is captured, and the check on `phase` ignores any later
    // ones.
    if (point != "rename" || name != "skill-store" || !phase.empty()) return;
    const update_state::RecoveryIntent now = f.on_disk();
    phase = now.phase;
    recorded = now.publications;
    // At the moment of that first rename the store must not yet be in the data directory, which
    // shows the record was written before the move.
    store_present = fs::exists(f.data / "skill-store");
  });
  FakeControl control;
  const auto finalized = finalize_recovery(f.context, control.control());
  platform::test_hooks::clear_observer();
  EXPECT_EQ(error_text(finalized), "");
  EXPECT_EQ(phase, "publishing");
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].path, "skill-store");
  EXPECT_FALSE(store_present);
  // The published store is the staged object, moved.
  EXPECT_EQ(recovery_identity(f.data / "skill-store").value_or("?"), recorded[0].identity);
}

}  // namespace
}  // namespace velmora::update_recovery
