// Skills catalogs: revisions and skill-set ids against digests computed
// outside this code (Node's crypto over hand-written compact JSON), and
// every refusal with its text, in check order.

#include "update/skill_store/skills_catalog.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/json/value.hpp"
#include "fixtures/error_text.hpp"

namespace velmora::update {
namespace {

using base::JsonList;
using base::JsonObject;
using base::JsonValue;
using testing::error_text;

// Content digests of the fixture files, from
//   node -e 'console.log(require("crypto").createHash("sha256").update(TEXT).digest("hex"))'
constexpr const char* kAlphaSkill =
    "017b70af1737a855266fc9eb9b3f88917dc972f20d2a1c7d6baa03b85260e8b8";  // "# Alpha\n", 8 bytes
constexpr const char* kBetaSkill =
    "1a26417491f915994a558d790278bf0a7dde56e16dbb87effde011215c2fe713";  // "# Beta\n", 7 bytes
constexpr const char* kRunPy =
    "cc42155088fca5730758db72b2a5bca33112a941dfaa2d43098ec422ce4ea213";  // "print(1)\n", 9 bytes

// sha256 of [["SKILL.md",8,"017b…e8b8"]]
constexpr const char* kAlphaRevision = "be76baadc25b10d8fa573609997f579a5b36799e147361f0c380973099d472ba";
// sha256 of [["SKILL.md",7,"1a26…e713"],["scripts/run.py",9,"cc42…a213"]]
constexpr const char* kBetaRevision = "b373e4362a10863a0196200d640b5f29ec6807ad18f0a0764c63142d56c84ac9";
// sha256 of [["alpha","be76…72ba"],["beta-2","b373…4ac9"]]
constexpr const char* kAlphaBetaSetId = "85d0df60e8a33f9d971c9999bf9985cdce61742e3dbe63f907b8a473e226a8de";

// Builds one file entry of a catalog. objectSize is derived so it never equals size (0 gives 1, 8
// gives 108), and objectSha256 is a well-formed digest unrelated to the content, so a match can
// only come from path, size and sha256.
JsonValue entry(std::string path, std::uint64_t size, std::string sha256) {
  JsonObject object;
  object.emplace("path", std::move(path));
  object.emplace("size", JsonValue(size));
  // For size 0 the object size is 1 rather than 100, keeping it positive; for the 9-byte run.py it
  // is 109.
  object.emplace("objectSize", JsonValue(size == 0 ? 1 : size + 100));
  object.emplace("sha256", sha256);
  object.emplace("objectSha256", std::string(64, 'f'));
  return JsonValue(std::move(object));
}

// The revision is passed in, not computed: a caller that changes the files must also pass
// skill_revision of the new list, or verification refuses with "Skill content hash".
JsonValue skill(std::string id, std::string revision, JsonList files) {
  JsonObject object;
  object.emplace("id", std::move(id));
  object.emplace("revision", std::move(revision));
  object.emplace("files", JsonValue(std::move(files)));
  return JsonValue(std::move(object));
}

// A single entry whose triple is exactly the one hashed for kAlphaRevision.
JsonList alpha_files() { return {entry("SKILL.md", 8, kAlphaSkill)}; }
JsonList beta_files() {
  // Catalog order differs from path order on purpose.
  JsonList files;
  // scripts/run.py comes first here, but bytewise 'S' (0x53) sorts before 's' (0x73), so the
  // revision lists SKILL.md first, as in the kBetaRevision comment.
  files.push_back(entry("scripts/run.py", 9, kRunPy));
  files.push_back(entry("SKILL.md", 7, kBetaSkill));
  return files;
}

// The schema is the integer 1; the refusal cases show that 1.0, 2 and "1" are all refused.
JsonValue catalog_of(JsonList skills) {
  JsonObject object;
  object.emplace("schema", JsonValue(1));
  object.emplace("skills", JsonValue(std::move(skills)));
  return JsonValue(std::move(object));
}

// beta-2 before alpha: the set id orders by id, not by catalog order.
JsonValue alpha_beta_catalog() {
  JsonList skills;
  skills.push_back(skill("beta-2", kBetaRevision, beta_files()));
  skills.push_back(skill("alpha", kAlphaRevision, alpha_files()));
  return catalog_of(std::move(skills));
}

// In alpha_beta_catalog, index 0 is beta-2 and index 1 is alpha; the mutating cases below depend
// on that order.
JsonValue& skill_at(JsonValue& catalog, std::size_t index) {
  return catalog.as_object().at("skills").as_list().at(index);
}

TEST(SkillsCatalog, RevisionAndSetIdMatchIndependentDigests) {
  const JsonValue catalog = alpha_beta_catalog();
  // read_skills_catalog returns the parsed skills along with the set id, while
  // verify_skills_catalog yields only the id; both must agree.
  auto read = read_skills_catalog(catalog);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->skillSetId, kAlphaBetaSetId);
  ASSERT_EQ(read->skills.size(), 2u);
  EXPECT_EQ(read->skills[0].id, "beta-2");  // catalog order kept
  EXPECT_EQ(read->skills[1].id, "alpha");
  // beta_files is not in path order, so this match shows that skill_revision sorts the paths
  // itself.
  EXPECT_EQ(skill_revision(beta_files()), kBetaRevision);
  // value_or("") turns a refusal into an empty string, which fails the comparison instead of
  // throwing.
  EXPECT_EQ(verify_skills_catalog(catalog).value_or(""), kAlphaBetaSetId);
}

// Upper case sorts first, an empty file counts with size 0 and the digest of
// no bytes, and a non-ASCII path is written as raw UTF-8:
//   [["README.md",8,"65ce…5cda"],["SKILL.md",8,"1d52…13a5"],
//    ["a.md",0,"e3b0…b855"],["docs/café.md",3,"edd3…41c2"]]
// hashed by Node's crypto over JSON.stringify of that array.
TEST(SkillsCatalog, RevisionOrdersPathsBytewise) {
  // Entries are added in the reverse of the hashed order. Bytewise, 'R' (0x52) < 'S' (0x53) < 'a'
  // (0x61) < 'd' (0x64), so README.md, SKILL.md, a.md and docs/café.md is the order the revision
  // must use.
  JsonList files;
  files.push_back(entry("docs/caf\xc3\xa9.md", 3, "edd3a863872a04239eb29ad4bc12fc892b3d4ae57cc7e786a3697816f8e141c2"));
  files.push_back(entry("a.md", 0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
  files.push_back(entry("SKILL.md", 8, "1d52392e4e84d71582d103fe83258044c4c7ad655c40dccc809c11ea3c4113a5"));
  files.push_back(entry("README.md", 8, "65ce01fcc3e22e78b63419ef0f4493b0950daac7cee97329b428f5cafd395cda"));
  // The catalog's revision must equal the computed one, or the set id check below would fail with
  // a refusal instead.
  const std::string revision = "dbafb95f603b51b76ba347a463c8bea96ef18e291d20d8f346864bf5b4436c0b";
  EXPECT_EQ(skill_revision(files), revision);
  JsonList skills;
  skills.push_back(skill("gamma", revision, std::move(files)));
  // sha256 of [["gamma","dbaf…6c0b"]]
  EXPECT_EQ(verify_skills_catalog(catalog_of(std::move(skills))).value_or(""),
            "0a3481df075eba49dd146371a5a47517d88d4124a5daf0dae85dbea1323a2b93");
}

// The identity is the content alone: order, extra keys and the object
// fields of the entries take no part; sizes and digests do.
TEST(SkillsCatalog, IdentityIgnoresOrderAndExtrasButNotContent) {
  struct Case {
    const char* name;
    std::function<void(JsonValue&)> change;
    bool same_id;
  };
  // Each row starts from a fresh alpha_beta_catalog and must still verify to the unchanged
  // kAlphaBetaSetId.
  const Case cases[] = {
      {"skills reordered",
       [](JsonValue& c) {
         auto& skills = c.as_object().at("skills").as_list();
         std::swap(skills[0], skills[1]);
       },
       true},
      {"files reordered",
       [](JsonValue& c) {
         auto& files = skill_at(c, 0).as_object().at("files").as_list();
         std::swap(files[0], files[1]);
       },
       true},
      {"extra catalog and entry keys",
       [](JsonValue& c) {
         // Unknown keys are added at all three levels: catalog, skill and file entry.
         c.as_object().emplace("title", "Skills");
         skill_at(c, 0).as_object().emplace("name", "Beta");
         skill_at(c, 0).as_object().at("files").as_list()[0].as_object().emplace("mode", 420);
       },
       true},
      {"object fields changed",
       [](JsonValue& c) {
         // Index 1 is alpha, so this changes the object fields of alpha's only file while its size
         // and sha256 stay as hashed.
         auto& file = skill_at(c, 1).as_object().at("files").as_list()[0].as_object();
         file["objectSize"] = JsonValue(1);
         file["objectSha256"] = std::string(64, '0');
       },
       true},
  };
  for (const Case& c : cases) {
    JsonValue catalog = alpha_beta_catalog();
    c.change(catalog);
    // A refusal yields "refused", which can never equal a digest, so the case fails with its name.
    EXPECT_EQ(verify_skills_catalog(catalog).value_or("refused"), kAlphaBetaSetId) << c.name;
  }

  // One file's size or digest changed: a new revision, so a new set id once
  // the revision is written in.
  for (const char* field : {"size", "sha256"}) {
    JsonList files = alpha_files();
    auto& file = files[0].as_object();
    // A size of 9, or the Beta file's digest, each alters just one element of alpha's single
    // triple.
    if (std::string(field) == "size")
      file["size"] = JsonValue(9);
    else
      file["sha256"] = std::string(kBetaSkill);
    // The revision is recomputed and written in, so the catalog stays consistent; otherwise the
    // "Skill content hash" refusal would hide whether the set id changed.
    const std::string revision = skill_revision(files);
    EXPECT_NE(revision, kAlphaRevision) << field;
    JsonValue catalog = alpha_beta_catalog();
    // Alpha keeps its id and its position; only its files and revision differ.
    skill_at(catalog, 1) = skill("alpha", revision, std::move(files));
    auto id = verify_skills_catalog(catalog);
    ASSERT_TRUE(id.has_value()) << field << ": " << id.error();
    EXPECT_NE(*id, kAlphaBetaSetId) << field;
  }
}

// Each row changes one thing, or two to show which check comes first, and expects the exact
// refusal text. The bounds are tested on both sides: 64 and 65 skills, ids of 80 and 81
// characters, 4,097 files.
TEST(SkillsCatalog, RefusalsInCheckOrder) {
  struct Case {
    const char* name;
    std::function<void(JsonValue&)> change;
    const char* expected;  // "" when the catalog is accepted
  };
  // The key and value are captured by copy, so every run of the lambda writes the same value.
  auto set_member = [](std::size_t index, const char* key, JsonValue value) {
    return [=](JsonValue& c) { skill_at(c, index).as_object()[key] = value; };
  };
  auto drop_member = [](std::size_t index, const char* key) {
    return [=](JsonValue& c) { skill_at(c, index).as_object().erase(key); };
  };
  // Only the path of alpha's single file changes; the revision stays kAlphaRevision, so a path
  // that passes the safety check then fails the content hash.
  auto alpha_file_path = [](std::string path) {
    return [=](JsonValue& c) { skill_at(c, 1).as_object()["files"].as_list()[0].as_object()["path"] = path; };
  };
  // The valid revision and files are kept, so only the id is under test; "beta-2" repeats skill 0.
  auto alpha_with_id = [](std::string id) {
    return [=](JsonValue& c) { skill_at(c, 1) = skill(id, kAlphaRevision, alpha_files()); };
  };
  // Every generated skill has a distinct valid id (s0, s1, ...) and alpha's consistent content, so
  // only the count can be refused.
  auto many_skills = [](std::size_t count) {
    return [=](JsonValue& c) {
      JsonList skills;
      for (std::size_t i = 0; i < count; ++i)
        skills.push_back(skill("s" + std::to_string(i), kAlphaRevision, alpha_files()));
      c.as_object()["skills"] = JsonValue(std::move(skills));
    };
  };
  // Upper-case hex of a correct digest is still refused as "Invalid SHA256", so only lower-case
  // digits are accepted.
  std::string upper_revision = kBetaRevision;
  for (char& ch : upper_revision) ch = static_cast<char>(std::toupper(ch));

  // Rows are grouped in the order the checks run: schema, skill count, id and revision strings,
  // revision format, id identity, files, path safety, then content hash.
  const Case cases[] = {
      {"unchanged", [](JsonValue&) {}, ""},
      {"schema absent", [](JsonValue& c) { c.as_object().erase("schema"); }, "Skill schema"},
      {"schema 1.0", [](JsonValue& c) { c.as_object()["schema"] = JsonValue(1.0); }, "Skill schema"},
      {"schema 2", [](JsonValue& c) { c.as_object()["schema"] = JsonValue(2); }, "Skill schema"},
      {"schema text", [](JsonValue& c) { c.as_object()["schema"] = "1"; }, "Skill schema"},
      {"catalog not an object", [](JsonValue& c) { c = JsonValue(JsonList{}); }, "Skill schema"},
      {"skills absent", [](JsonValue& c) { c.as_object().erase("skills"); }, "Skill count"},
      {"skills an object", [](JsonValue& c) { c.as_object()["skills"] = JsonValue(JsonObject{}); }, "Skill count"},
      {"skills empty", many_skills(0), "Skill count"},
      {"64 skills", many_skills(64), ""},
      {"65 skills", many_skills(65), "Skill count"},
      {"id absent", drop_member(0, "id"), "Missing string: id"},
      {"id a number", set_member(0, "id", JsonValue(7)), "Missing string: id"},
      {"skill not an object", [](JsonValue& c) { skill_at(c, 0) = JsonValue("beta-2"); }, "Missing string: id"},
      {"revision absent", drop_member(0, "revision"), "Missing string: revision"},
      {"revision null", set_member(0, "revision", JsonValue()), "Missing string: revision"},
      {"revision upper case", set_member(0, "revision", upper_revision), "Invalid SHA256"},
      {"revision 63 digits", set_member(0, "revision", std::string(kBetaRevision).substr(1)), "Invalid SHA256"},
      {"bad revision before bad id",
       [](JsonValue& c) {
         // "Beta" is a bad id and "beta" a bad revision; the expected text shows that the revision
         // format is checked before id identity.
         skill_at(c, 0).as_object()["id"] = "Beta";
         skill_at(c, 0).as_object()["revision"] = "beta";
       },
       "Invalid SHA256"},
      {"id of 80 characters", alpha_with_id("a" + std::string(79, '9')), ""},
      {"id of one letter", alpha_with_id("a"), ""},
      {"id of 81 characters", alpha_with_id("a" + std::string(80, '9')), "Skill id identity"},
      {"id empty", alpha_with_id(""), "Skill id identity"},
      {"id with a leading digit", alpha_with_id("1alpha"), "Skill id identity"},
      {"id with a leading hyphen", alpha_with_id("-alpha"), "Skill id identity"},
      {"id with upper case", alpha_with_id("Alpha"), "Skill id identity"},
      {"id with an underscore", alpha_with_id("al_pha"), "Skill id identity"},
      {"id with a dot", alpha_with_id("al.pha"), "Skill id identity"},
      {"id repeated", alpha_with_id("beta-2"), "Skill id identity"},
      {"repeated id before bad files", [](JsonValue& c) { skill_at(c, 1) = skill("beta-2", kAlphaRevision, {}); },
       "Skill id identity"},
      {"files absent", drop_member(1, "files"), "File count limit"},
      {"files empty", set_member(1, "files", JsonValue(JsonList{})), "File count limit"},
      {"unsafe file path", alpha_file_path("a\\SKILL.md"), "Unsafe update path"},
      {"4,097 files",
       [](JsonValue& c) {
         // One real entry plus 4096 fillers makes 4,097. The fillers' sizes and digests do not
         // match any content, so the expected "File count limit" shows that the count is checked
         // before the content hash.
         JsonList files = alpha_files();
         for (int i = 0; i < 4096; ++i) files.push_back(entry("f" + std::to_string(i), 0, kRunPy));
         skill_at(c, 1).as_object()["files"] = JsonValue(std::move(files));
       },
       "File count limit"},
      {"SKILL.md only in a folder", alpha_file_path("docs/SKILL.md"), "Skill content hash"},
      {"skill.md in lower case", alpha_file_path("skill.md"), "Skill content hash"},
      {"revision of other content", set_member(1, "revision", std::string(kBetaRevision)), "Skill content hash"},
      {"file size differs from the revision",
       [](JsonValue& c) { skill_at(c, 1).as_object()["files"].as_list()[0].as_object()["size"] = JsonValue(80); },
       "Skill content hash"},
  };
  for (const Case& c : cases) {
    // A fresh catalog for each row keeps the changes from building up between cases.
    JsonValue catalog = alpha_beta_catalog();
    c.change(catalog);
    // error_text of an accepted result must come out as "", which the accepted rows expect.
    EXPECT_EQ(error_text(verify_skills_catalog(catalog)), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace velmora::update
