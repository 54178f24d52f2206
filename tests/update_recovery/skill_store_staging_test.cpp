// Skill stores staged from source trees on disk, the checks of the sets a
// profile holds, and published roots found again by identity.

#include "update_recovery/copy/skill_store_staging.hpp"

#include <gtest/gtest.h>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "fixtures/error_text.hpp"
#include "signing/release.hpp"
#include "update/skill_store/skills_catalog.hpp"
#include "update_recovery/copy/verified_copy.hpp"
#include "update_recovery/files/identity.hpp"
#include "update_recovery/recovery_fixtures.hpp"
#include "update_state/inventory/tree.hpp"

namespace velmora::update_recovery {
namespace {

using namespace testing;
using velmora::testing::error_text;
using velmora::testing::read_text;
using velmora::testing::TempDir;

// Skill folders below `root`, one per id, and the catalog describing them.
JsonValue write_skills(const fs::path& root, const std::vector<std::pair<std::string, std::vector<TreeFile>>>& skills) {
  // Each id gets its own folder under root, and the catalog is computed afterwards from the
  // folder, so revisions and hashes follow the bytes written.
  for (const auto& [id, files] : skills) write_tree(root / id, files);
  return *signing::skills_catalog_of_folder(root);
}

const std::vector<TreeFile> kAlpha = {{"SKILL.md", "# Alpha\n"}};
const std::vector<TreeFile> kBeta = {{"SKILL.md", "# Beta\n"}, {"lib/tool.py", "print('beta')\n"}};
const std::vector<TreeFile> kGamma = {{"SKILL.md", "# Gamma\n"}};

// The catalog's set identifier, used here to name set files under sets/.
std::string set_id(const JsonValue& catalog) { return *update::verify_skills_catalog(catalog); }

// A package lives at packages/<id>/<revision> in the store; index picks the skill in the catalog's
// list order.
fs::path package_of(const fs::path& store, const JsonValue& catalog, std::size_t index) {
  const JsonValue& skill = catalog.find("skills")->as_list()[index];
  return store / "packages" / skill.find("id")->as_string() / skill.find("revision")->as_string();
}

TEST(SkillStoreStaging, StagesPackagesAndTheSetFileOnce) {
  TempDir dir;
  const JsonValue catalog = write_skills(dir / "source", {{"alpha", kAlpha}, {"beta", kBeta}});
  const fs::path store = dir / "stage" / "skill-store";
  // With false, the source is laid out flat as <id>/; RevisionFolders shows that true expects
  // <id>/<revision>/ instead.
  ASSERT_EQ(error_text(stage_skill_store(store, catalog, dir / "source", false)), "");
  for (std::size_t i = 0; i < 2; ++i) {
    const JsonValue& skill = catalog.find("skills")->as_list()[i];
    EXPECT_EQ(error_text(update_state::verify_inventory_tree(package_of(store, catalog, i), *skill.find("files"))), "");
  }
  const fs::path set_file = store / "sets" / (set_id(catalog) + ".json");
  // The set file holds the compact write_json form of the catalog.
  EXPECT_EQ(read_text(set_file), base::write_json(catalog));

  // Present packages are verified, never copied again: the source is not read.
  fs::remove_all(dir / "source");
  // Staging again still succeeds after the source is deleted.
  EXPECT_EQ(error_text(stage_skill_store(store, catalog, dir / "source", false)), "");

  // A second catalog sharing alpha adds gamma and its own set file.
  const JsonValue second = write_skills(dir / "more", {{"alpha", kAlpha}, {"gamma", kGamma}});
  // alpha is deleted from the second source, so its package must come from the store; only gamma
  // can be copied.
  fs::remove_all(dir / "more" / "alpha");
  ASSERT_EQ(error_text(stage_skill_store(store, second, dir / "more", false)), "");
  EXPECT_TRUE(fs::exists(store / "sets" / (set_id(second) + ".json")));
  // The second catalog's second entry now has its package in the store.
  EXPECT_TRUE(fs::exists(package_of(store, second, 1) / "SKILL.md"));
}

TEST(SkillStoreStaging, RevisionFolders) {
  TempDir dir;
  const JsonValue catalog = write_skills(dir / "flat", {{"alpha", kAlpha}});
  const std::string revision = catalog.find("skills")->as_list()[0].find("revision")->as_string();
  write_tree(dir / "packages" / "alpha" / revision, kAlpha);
  const fs::path store = dir / "health" / "skill-store";
  // With revision folders expected, the flat tree lacks alpha/<revision>/SKILL.md, and the refusal
  // names that file by its path inside the package.
  EXPECT_EQ(error_text(stage_skill_store(store, catalog, dir / "flat", true)),
            "Trusted repair source unavailable: SKILL.md");
  EXPECT_EQ(error_text(stage_skill_store(store, catalog, dir / "packages", true)), "");
  EXPECT_TRUE(fs::exists(package_of(store, catalog, 0) / "SKILL.md"));
}

TEST(SkillStoreStaging, Refusals) {
  struct Row {
    const char* name;
    // prepare receives the source, the store and the catalog, so a row can damage either side
    // before staging.
    std::function<void(const fs::path& source, const fs::path& store, const JsonValue& catalog)> prepare;
    std::string expected;
    // Rows that break the source leave no beta package. Rows that break the set file or the
    // package leave beta's package in place.
    bool package_made;  // whether beta's package exists afterwards
  };
  // Writes gamma in a separate folder to get a valid catalog for a different set.
  const auto other_catalog = [](const fs::path& where) { return write_skills(where, {{"gamma", kGamma}}); };
  const std::vector<Row> rows = {
      {"extra file in a source folder",
       [](const fs::path& source, const fs::path&, const JsonValue&) {
         write_file(source / "beta" / "notes.txt", "x");
       },
       "Unexpected recovery inventory entry", false},
      {"signed file missing from the source",
       [](const fs::path& source, const fs::path&, const JsonValue&) {
         fs::remove(source / "beta" / "lib" / "tool.py");
       },
       "Trusted repair source unavailable: lib/tool.py", false},
      {"set file of another set",
       [&](const fs::path& source, const fs::path& store, const JsonValue& catalog) {
         const JsonValue other = other_catalog(source.parent_path() / "other");
         // The set file is named for this catalog's id but holds the other catalog.
         write_file(store / "sets" / (set_id(catalog) + ".json"), base::write_json(other));
       },
       "Conflicting staged skill set", true},
      {"set file not strict JSON",
       [](const fs::path&, const fs::path& store, const JsonValue& catalog) {
         // The duplicated "schema" key is refused by the strict parser, and its text with the
         // position is passed through.
         write_file(store / "sets" / (set_id(catalog) + ".json"), "{\"schema\":1,\"schema\":1}");
       },
       "Duplicate JSON key at line 1 column 20", true},
      {"partial package left behind",
       [](const fs::path&, const fs::path& store, const JsonValue& catalog) {
         // beta's package holds only SKILL.md, without lib/tool.py, so it is incomplete rather
         // than absent and is refused rather than filled in.
         write_tree(package_of(store, catalog, 1), {{"SKILL.md", "# Beta\n"}});
       },
       "Incomplete update inventory", true},
  };
  for (const Row& row : rows) {
    TempDir dir;
    const JsonValue catalog = write_skills(dir / "source", {{"alpha", kAlpha}, {"beta", kBeta}});
    const fs::path store = dir / "skill-store";
    row.prepare(dir / "source", store, catalog);
    // Each row starts from its own TempDir and store, so damage never carries over between rows.
    EXPECT_EQ(error_text(stage_skill_store(store, catalog, dir / "source", false)), row.expected) << row.name;
    EXPECT_EQ(fs::exists(package_of(store, catalog, 1)), row.package_made) << row.name;
  }
}

TEST(SkillStoreStaging, SameSetInOtherFormattingIsKept) {
  TempDir dir;
  const JsonValue catalog = write_skills(dir / "source", {{"alpha", kAlpha}});
  const fs::path set_file = dir / "skill-store" / "sets" / (set_id(catalog) + ".json");
  // The same catalog with leading spaces and a trailing newline is accepted as the same set, and
  // its bytes are left untouched.
  const std::string spaced = "  " + base::write_json(catalog) + "\n";
  write_file(set_file, spaced);
  EXPECT_EQ(error_text(stage_skill_store(dir / "skill-store", catalog, dir / "source", false)), "");
  EXPECT_EQ(read_text(set_file), spaced);
}

TEST(SkillStoreStaging, DataFilesOfACatalog) {
  TempDir dir;
  const JsonValue catalog = write_skills(dir / "source", {{"alpha", kAlpha}, {"beta", kBeta}});
  // Entries are relative to the data root: each package file under
  // skill-store/packages/<id>/<revision>/, then the set file last.
  auto files = skill_set_data_files(catalog);
  ASSERT_TRUE(files) << files.error();
  const std::string alpha = catalog.find("skills")->as_list()[0].find("revision")->as_string();
  const std::string beta = catalog.find("skills")->as_list()[1].find("revision")->as_string();
  std::vector<std::string> paths;
  for (const JsonValue& entry : *files) paths.push_back(entry.find("path")->as_string());
  const std::vector<std::string> expected = {
      "skill-store/packages/alpha/" + alpha + "/SKILL.md", "skill-store/packages/beta/" + beta + "/SKILL.md",
      "skill-store/packages/beta/" + beta + "/lib/tool.py", "skill-store/sets/" + set_id(catalog) + ".json"};
  EXPECT_EQ(paths, expected);
  // The set file's entry is built from the compact write_json bytes, while package entries reuse
  // the hashes listed in the catalog.
  EXPECT_EQ(files->back(), file_entry_for_bytes(expected.back(), base::write_json(catalog)));
  EXPECT_EQ(*files->front().find("sha256"),
            *catalog.find("skills")->as_list()[0].find("files")->as_list()[0].find("sha256"));

  // The same catalog written with its keys in another order gives the same list.
  std::string reordered = "{\"skills\":[";
  for (std::size_t i = 0; i < 2; ++i) {
    const JsonValue& skill = catalog.find("skills")->as_list()[i];
    // Rebuilds each skill object by hand with revision, id and files in that order, which differs
    // from the original key order.
    reordered += std::string(i ? "," : "") + "{\"revision\":" + base::write_json(*skill.find("revision")) +
                 ",\"id\":" + base::write_json(*skill.find("id")) +
                 ",\"files\":" + base::write_json(*skill.find("files")) + "}";
  }
  reordered += "],\"schema\":1}";
  // 1 << 20 (1,048,576) is passed as the parse limit; the reordered text must give an identical
  // list.
  EXPECT_EQ(*skill_set_data_files(*base::parse_strict_json(reordered, 1 << 20)), *files);

  // A schema other than 1 is refused before any skills are read.
  EXPECT_EQ(error_text(skill_set_data_files(JsonValue(JsonObject{{"schema", 2}}))), "Skill schema");
}

TEST(SkillStoreStaging, PresentAndSavedSets) {
  TempDir dir;
  const JsonValue catalog = write_skills(dir / "source", {{"alpha", kAlpha}, {"beta", kBeta}});
  const JsonValue other = write_skills(dir / "other", {{"gamma", kGamma}});
  const fs::path data = dir / "data";
  const fs::path store = data / "skill-store";
  fs::create_directories(data);

  // With no store yet, the present-set check reports nothing, while the saved-set check fails on
  // the missing set file.
  EXPECT_EQ(error_text(verify_present_skill_set(data, catalog)), "");
  EXPECT_EQ(error_text(verify_saved_skill_set(data, set_id(catalog))), "No such file or directory (os error 2)");

  ASSERT_EQ(error_text(stage_skill_store(store, catalog, dir / "source", false)), "");
  EXPECT_EQ(error_text(verify_present_skill_set(data, catalog)), "");
  EXPECT_EQ(error_text(verify_saved_skill_set(data, set_id(catalog))), "");

  // Once one of beta's files is removed, both checks fail with the same inventory text.
  fs::remove(package_of(store, catalog, 1) / "lib" / "tool.py");
  EXPECT_EQ(error_text(verify_present_skill_set(data, catalog)), "Incomplete update inventory");
  EXPECT_EQ(error_text(verify_saved_skill_set(data, set_id(catalog))), "Incomplete update inventory");

  // A set file that holds another set.
  write_file(store / "sets" / (set_id(other) + ".json"), base::write_json(catalog));
  EXPECT_EQ(error_text(verify_present_skill_set(data, other)), "Immutable set conflict");
  EXPECT_EQ(error_text(verify_saved_skill_set(data, set_id(other))), "Saved skill set identity mismatch");
}

TEST(SkillStoreStaging, PublishedRootsByIdentity) {
  TempDir dir;
  const std::vector<TreeFile> files = {{"a.txt", "alpha"}, {"sub/b.txt", "beta"}};
  write_tree(dir / "published", files);
  write_file(dir / "set.json", "{}");
  // The folder publication records the folder's identity and inventory with a final true; the file
  // publication below uses false and a one-entry list.
  update_state::Publication folder{"skill-store", *recovery_identity(dir / "published"), "parent", inventory_of(files),
                                   true};
  update_state::Publication file{"skill-store/sets/x.json", *recovery_identity(dir / "set.json"), "parent",
                                 JsonValue(JsonList{file_entry_for_bytes("x.json", "{}")}), false};
  EXPECT_EQ(error_text(verify_published_root(dir / "published", folder)), "");
  EXPECT_EQ(error_text(verify_published_root(dir / "set.json", file)), "");

  update_state::Publication without_entry = file;
  without_entry.files = JsonValue(JsonList{});
  // With its only entry gone, the file publication is refused with "Invalid number: size".
  EXPECT_EQ(error_text(verify_published_root(dir / "set.json", without_entry)), "Invalid number: size");

  write_file(dir / "published" / "extra.txt", "x");
  // A file not in the recorded inventory makes the folder fail verification.
  EXPECT_EQ(error_text(verify_published_root(dir / "published", folder)), "Unexpected update inventory entry");

  // The same content in a copy is another object.
  fs::remove(dir / "published" / "extra.txt");
  // The original folder is moved away and identical content is written at the same path; identity,
  // not content, makes it fail.
  fs::rename(dir / "published", dir / "original");
  write_tree(dir / "published", files);
  EXPECT_EQ(error_text(verify_published_root(dir / "published", folder)), "Published immutable root changed identity");
  // A missing root gives the operating system's not-found text.
  EXPECT_EQ(error_text(verify_published_root(dir / "missing", folder)), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace velmora::update_recovery
