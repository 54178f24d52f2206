// Seed folders made from releases signed with the test key: a complete seed
// loads, and each row breaks one thing and expects the text of the first
// check that notices it.

#include "update_recovery/model/installer_seed.hpp"

#include <gtest/gtest.h>

#include "base/encoding/base64.hpp"
#include "fixtures/error_text.hpp"
#include "update_recovery/copy/verified_copy.hpp"
#include "update_recovery/model/committed_compare.hpp"
#include "update_recovery/seed_fixtures.hpp"
#include "update_state/records/committed.hpp"

namespace velmora::update_recovery {
namespace {

using namespace testing;
using velmora::testing::error_text;
using velmora::testing::TempDir;

TEST(InstallerSeed, PlainSeedHoldsTheThreeManifests) {
  TempDir dir;
  const SeedMaterial material = make_seed(dir / "work");
  write_seed(dir / "seed", material);
  auto seed = load_installer_seed(dir / "seed", dir / "data", test_trust());
  ASSERT_TRUE(seed) << seed.error();
  EXPECT_EQ(seed->target.schema, 1u);
  EXPECT_EQ(seed->target.dataRoot, (dir / "data").string());
  EXPECT_EQ(seed->target.appReleaseId, material.release.app_release_id);
  EXPECT_EQ(seed->target.skillSetId, material.release.skill_set_id);
  EXPECT_EQ(seed->target.appBase64, base::encode_base64(material.release.app));
  // In a plain seed the seed-skills text must be exactly the committed skills text.
  EXPECT_EQ(seed->target.seedSkillsBase64, seed->target.skillsBase64);
  EXPECT_EQ(seed->target.origin, "app-seed");
  // The loaded receipt holds only a type. SameInstallerTarget below shows that extra receipt
  // members do not count in the comparison.
  EXPECT_EQ(seed->target.receipt, JsonValue(JsonObject{{"type", "installer"}}));
  EXPECT_TRUE(seed->target.legacyProvenance.empty());
  EXPECT_TRUE(seed->baselines.empty());
  EXPECT_FALSE(seed->repairSource);
  // The expected entries are built from the very bytes the fixture wrote, in the order envelope,
  // app, skills. Any change to a file's bytes or to the inventory order fails the comparison.
  const JsonValue expected(JsonList{file_entry_for_bytes("envelope.json", material.files.at("envelope.json")),
                                    file_entry_for_bytes("app.json", material.release.app),
                                    file_entry_for_bytes("skills.json", material.release.skills)});
  EXPECT_EQ(seed->inventory, expected);
}

TEST(InstallerSeed, FullSeedCarriesBaselinesProofsAndRepairFiles) {
  TempDir dir;
  const SeedMaterial material =
      make_seed(dir / "work", {.first_baseline = true, .second_baseline = true, .repair = true});
  write_seed(dir / "seed", material);
  auto seed = load_installer_seed(dir / "seed", dir / "data", test_trust());
  ASSERT_TRUE(seed) << seed.error();

  // The second baseline's descriptor is stored under legacy-baselines/, named by the second
  // installer's digest. The first baseline uses the fixed name legacy-baseline.json.
  const std::string second_descriptor = "legacy-baselines/" + legacy_second() + ".json";
  // Baselines come first installer then second. Index 0 keeps its skills under legacy-skills,
  // index 1 under legacy-skill-sets/<digest>.
  ASSERT_EQ(seed->baselines.size(), 2u);
  EXPECT_EQ(seed->baselines[0].skills_path, "legacy-skills");
  EXPECT_EQ(seed->baselines[0].raw_base64, base::encode_base64(material.files.at("legacy-baseline.json")));
  EXPECT_EQ(seed->baselines[1].skills_path, "legacy-skill-sets/" + legacy_second());
  EXPECT_EQ(seed->baselines[1].raw_base64, base::encode_base64(material.files.at(second_descriptor)));
  // The first baseline's descriptor records the first installer's digest in installerSha256.
  EXPECT_EQ(seed->baselines[0].descriptor.find("installerSha256")->as_string(), legacy_first());

  ASSERT_EQ(seed->target.legacyProvenance.size(), 2u);
  // The proof references mirror the catalog members: "legacyBaseline" for the first installer and
  // "legacyBaselines/<digest>" for the second.
  EXPECT_EQ(seed->target.legacyProvenance[0].reference, "legacyBaseline");
  EXPECT_EQ(seed->target.legacyProvenance[1].reference, "legacyBaselines/" + legacy_second());
  // Each proof carries the target's signed envelope and the raw baseline bytes. The proof can then
  // be checked later without the seed folder.
  EXPECT_EQ(seed->target.legacyProvenance[1].envelope, seed->target.envelope);
  EXPECT_EQ(seed->target.legacyProvenance[1].baselineBase64, seed->baselines[1].raw_base64);

  ASSERT_TRUE(seed->repairSource);
  // repairSource points at the repair-files folder inside the seed itself.
  EXPECT_EQ(*seed->repairSource, dir / "seed" / "repair-files");

  std::vector<std::string> paths;
  // Only the paths are compared here; the plain test already checks whole entries.
  for (const JsonValue& entry : seed->inventory.as_list()) paths.push_back(entry.find("path")->as_string());
  // Expected order: the three manifests, then each baseline descriptor followed by its skill file,
  // then the repair manifest and its file.
  const std::vector<std::string> expected = {"envelope.json",
                                             "app.json",
                                             "skills.json",
                                             "legacy-baseline.json",
                                             "legacy-skills/legacy/SKILL.md",
                                             second_descriptor,
                                             "legacy-skill-sets/" + legacy_second() + "/legacy/SKILL.md",
                                             "repair-files.json",
                                             "repair-files/bin/tool.txt"};
  EXPECT_EQ(paths, expected);

  // Without legacyBaselines the manifests alone make the same installer target.
  auto manifests = read_seed_manifests(dir / "seed", dir / "data");
  // read_seed_manifests takes no trust and yields no legacy proofs. same_installer_target still
  // treats its result as equal to the fully loaded target.
  ASSERT_TRUE(manifests) << manifests.error();
  EXPECT_TRUE(manifests->legacyProvenance.empty());
  EXPECT_TRUE(same_installer_target(*manifests, seed->target));
}

// One row of the refusal table. It holds the seed to build, an edit to the written seed folder,
// and the exact error text expected.
struct SeedRefusal {
  const char* name;
  SeedSpec spec;
  // Runs on the seed folder after it was written, and loaded once if the data root is Unicode. It
  // edits or removes files in place.
  std::function<void(const fs::path& seed)> breaks;
  // Receives the seed path, so that messages naming a file can be rebuilt for the row's temp
  // folder.
  std::function<std::string(const fs::path& seed)> expected;
  // When false, the data root gets a trailing 0xFF byte, which is not valid UTF-8.
  bool unicode_root = true;
};

// Rows follow the loader's check order. Each row's single fault must be the first thing noticed,
// so moving a check in the loader changes which text a row sees.
TEST(InstallerSeed, RefusalsInCheckOrder) {
  using velmora::testing::write_text;
  // Wraps a fixed message in the callback shape that `expected` takes.
  const auto constant = [](const char* t) { return [t](const fs::path&) { return std::string(t); }; };
  // Used by rows whose fault is signed into the release or lies in the data root, so the folder
  // needs no edit.
  const auto nothing = [](const fs::path&) {};
  // Turns on both baselines and repair files. Rows that remove or edit those files then have them
  // to work on.
  const SeedSpec full{.first_baseline = true, .second_baseline = true, .repair = true};
  std::vector<SeedRefusal> rows = {
      {"missing envelope",
       {},
       [](const fs::path& s) { fs::remove(s / "envelope.json"); },
       constant("No such file or directory (os error 2)")},
      {"app.json above 8 MiB",
       {},
       [](const fs::path& s) { write_text(s / "app.json", std::string(8'388'609, ' ')); },
       [](const fs::path& s) { return "File limit: " + (s / "app.json").string(); }},
      {"skills.json not JSON",
       {},
       [](const fs::path& s) { write_text(s / "skills.json", "{"); },
       constant("EOF while parsing an object at line 1 column 1")},
      {"non-Unicode data root", {}, nothing, constant("Non-Unicode data root"), false},
      {"envelope signed by another key",
       {},
       [](const fs::path& s) {
         // 1 << 20 caps the parsed envelope at 1,048,576 bytes.
         JsonValue envelope = *base::parse_strict_json(velmora::testing::read_text(s / "envelope.json"), 1 << 20);
         // A key pair from a different 32-byte seed than the test key. The signature is well
         // formed but does not verify under test_trust().
         const signing::KeyPair other = signing::key_pair_from_seed(std::string(32, '\x07'));
         // The payload is signed again unchanged, so only the signature differs. The refusal must
         // therefore come from verification and not from parsing.
         const std::string payload = *base::decode_canonical_base64(envelope.find("payloadBase64")->as_string());
         envelope.as_object()["signatureBase64"] = base::encode_base64(signing::sign(other, payload));
         write_text(s / "envelope.json", base::write_json(envelope));
       },
       constant("Invalid update signature")},
      {"app.json changed",
       {},
       [](const fs::path& s) { write_text(s / "app.json", velmora::testing::read_text(s / "app.json") + " "); },
       constant("Descriptor size/hash mismatch")},
      {"indented envelope",
       {},
       [](const fs::path& s) {
         const JsonValue envelope = *base::parse_strict_json(velmora::testing::read_text(s / "envelope.json"), 1 << 20);
         // The same JSON value written indented. Only the layout changes, so the refusal is about
         // the envelope's exact bytes.
         write_text(s / "envelope.json", signing::envelope_text(envelope, true));
       },
       constant("Installer envelope must use canonical bytes")},
      {"envelope with a trailing newline",
       {},
       [](const fs::path& s) {
         // One added newline is enough to fail the canonical-bytes check.
         write_text(s / "envelope.json", velmora::testing::read_text(s / "envelope.json") + "\n");
       },
       constant("Installer envelope must use canonical bytes")},
      {"additional baselines as an array",
       {.change = [](signing::ReleaseSpec& r) { r.catalog_overrides["legacyBaselines"] = JsonValue(JsonList{}); }},
       nothing,
       constant("Invalid additional legacy baselines")},
      {"additional baseline of the first installer",
       {.change =
            [](signing::ReleaseSpec& r) {
              // The first installer may appear only under legacyBaseline. Naming it in
              // legacyBaselines is refused even with an empty descriptor.
              r.catalog_overrides["legacyBaselines"] = JsonValue(JsonObject{{legacy_first(), JsonValue(JsonObject{})}});
            }},
       nothing,
       constant("Unsupported additional published legacy installer")},
      {"legacy baseline member without size",
       {.first_baseline = true,
        .change = [](signing::ReleaseSpec& r) { r.catalog_overrides["legacyBaseline"] = JsonValue(JsonObject{}); }},
       nothing,
       constant("Invalid number: size")},
      {"legacy baseline file missing", full, [](const fs::path& s) { fs::remove(s / "legacy-baseline.json"); },
       constant("No such file or directory (os error 2)")},
      {"baseline schema 1.0",
       {.first_baseline = true,
        .baseline_change = [](signing::BaselineSpec& b) { b.overrides["schema"] = JsonValue(1.0); }},
       nothing,
       constant("Unsupported published legacy installer")},
      {"baseline names the second installer under the first reference",
       {.first_baseline = true,
        .baseline_change = [](signing::BaselineSpec& b) { b.installer_sha256 = legacy_second(); }},
       nothing,
       constant("Unsupported published legacy installer")},
      {"baseline bootstrap path",
       {.first_baseline = true, .baseline_change = [](signing::BaselineSpec& b) { b.bootstrap_path = "other.exe"; }},
       nothing,
       constant("Invalid legacy bootstrap path")},
      {"repair files schema 2",
       {.repair = true, .repair_schema = 2},
       nothing,
       constant("Unsupported repair files schema")},
      {"extra file", full, [](const fs::path& s) { write_text(s / "notes.txt", ""); },
       constant("Unexpected update inventory entry")},
      {"extra empty folder", full, [](const fs::path& s) { fs::create_directory(s / "empty"); },
       constant("Unexpected update directory")},
      {"legacy skill file missing", full, [](const fs::path& s) { fs::remove(s / "legacy-skills/legacy/SKILL.md"); },
       constant("Incomplete update inventory")},
      {"repair file changed", full, [](const fs::path& s) { write_text(s / "repair-files/bin/tool.txt", "TOOL\n"); },
       [](const fs::path& s) { return "Update hash mismatch: " + (s / "repair-files/bin/tool.txt").string(); }},
      {"baseline skills not accepted",
       {.first_baseline = true,
        .change =
            [](signing::ReleaseSpec& r) {
              // The catalog is made to accept only the release's own skill set. The first
              // baseline's legacy set is then absent from compatibleSkillSets.
              const JsonValue skills = *signing::skills_catalog_of_folder(r.skills);
              r.catalog_overrides["compatibleSkillSets"] =
                  JsonValue(JsonList{signing::skill_set_id(skills.find("skills")->as_list())});
            }},
       nothing,
       constant("Historical baseline was not accepted by its signed catalog")},
  };
  // Each row gets a fresh temp folder, so no row's edit reaches another.
  for (const SeedRefusal& row : rows) {
    TempDir dir;
    const SeedMaterial material = make_seed(dir / "work", row.spec);
    const fs::path seed = dir / "seed";
    write_seed(seed, material);
    // Untouched, each seed loads; the row's one change breaks it.
    const fs::path data = row.unicode_root ? dir / "data" : dir / "data\xff";
    if (row.unicode_root) {
      auto loaded = load_installer_seed(seed, data, test_trust());
      // Rows whose fault is signed into the catalog or baseline fail on this first load. Their
      // text is compared here and breaks is never run.
      const bool rejected_by_catalog = !loaded;
      if (rejected_by_catalog) {
        EXPECT_EQ(loaded.error(), row.expected(seed)) << row.name;
        continue;
      }
    }
    // Every other row loaded cleanly. breaks now adds its single fault, and the next load must
    // refuse with the row's text.
    row.breaks(seed);
    EXPECT_EQ(error_text(load_installer_seed(seed, data, test_trust())), row.expected(seed)) << row.name;
  }
}

TEST(InstallerSeed, SameInstallerTarget) {
  TempDir dir;
  write_seed(dir / "seed", make_seed(dir / "work", {.first_baseline = true}));
  // Both loads use the same seed and differ only in data root, "data" against "other".
  const update_state::Committed base = load_installer_seed(dir / "seed", dir / "data", test_trust())->target;
  const update_state::Committed elsewhere = load_installer_seed(dir / "seed", dir / "other", test_trust())->target;

  struct Row {
    const char* name;
    std::function<void(update_state::Committed&)> change;
    bool same;
  };
  const std::vector<Row> rows = {
      {"itself", [](update_state::Committed&) {}, true},
      {"receipt with transaction id and time",
       [](update_state::Committed& c) {
         // Extra receipt members, here a 64-character id and a number, are expected not to change
         // the comparison.
         c.receipt.as_object()["transactionId"] = std::string(64, 'a');
         c.receipt.as_object()["installedAt"] = 17;
       },
       true},
      {"without proofs", [](update_state::Committed& c) { c.legacyProvenance.clear(); }, true},
      {"other data root", [&](update_state::Committed& c) { c = elsewhere; }, false},
      {"origin update", [](update_state::Committed& c) { c.origin = "update"; }, false},
      {"receipt of another type",
       [](update_state::Committed& c) {
         c.receipt = JsonValue(JsonObject{{"type", "update"}});
       },
       false},
      {"receipt not an object", [](update_state::Committed& c) { c.receipt = JsonValue("installer"); }, false},
      {"other skills text", [](update_state::Committed& c) { c.skillsBase64 += "AA=="; }, false},
  };
  for (const Row& row : rows) {
    update_state::Committed changed = base;
    row.change(changed);
    // Each row is checked in both directions, so the comparison must give the same answer either
    // way.
    EXPECT_EQ(same_installer_target(base, changed), row.same) << row.name;
    EXPECT_EQ(same_installer_target(changed, base), row.same) << row.name;
  }
  // Never the same target, not even compared with itself.
  update_state::Committed update = base;
  update.origin = "update";
  // With origin "update", even comparing a record with itself is false. same_installer_target is
  // therefore more than equality.
  EXPECT_FALSE(same_installer_target(update, update));
}

TEST(InstallerSeed, CommittedSnapshotsDecode) {
  TempDir dir;
  write_seed(dir / "seed", make_seed(dir / "work"));
  const update_state::Committed target = load_installer_seed(dir / "seed", dir / "data", test_trust())->target;
  // Encoding is assumed to succeed for a target just loaded from a valid seed.
  const std::string bytes = *update_state::encode_committed(target);
  auto decoded = decode_committed_base64(base::encode_base64(bytes));
  ASSERT_TRUE(decoded) << decoded.error();
  // The round trip must give back a record equal, field for field as JSON, to the one encoded.
  EXPECT_TRUE(update_state::committed_json_equal(*decoded, target));

  struct Row {
    const char* name;
    std::string text;
    std::string expected;
  };
  const std::vector<Row> rows = {
      // The decoder's own text passes unchanged.
      {"noncanonical", signing::noncanonical_base64(bytes),
       base::decode_canonical_base64(signing::noncanonical_base64(bytes)).error()},
      {"not JSON", base::encode_base64("{"), "EOF while parsing an object at line 1 column 1"},
      {"not a record", base::encode_base64("{\"schema\":1}"), "missing field `dataRoot`"},
  };
  for (const Row& row : rows) EXPECT_EQ(error_text(decode_committed_base64(row.text)), row.expected) << row.name;
}

TEST(InstallerSeed, Utf8OrNone) {
  // utf8_or_none returns its input when the bytes are valid UTF-8, and nullopt otherwise.
  EXPECT_EQ(utf8_or_none("data"), std::optional<std::string>("data"));
  // "\xc3\xa4" is a valid two-byte UTF-8 sequence and is kept.
  EXPECT_EQ(utf8_or_none("d\xc3\xa4ta"), std::optional<std::string>("d\xc3\xa4ta"));
  // An empty input is valid and comes back as an empty string, not as nullopt.
  EXPECT_EQ(utf8_or_none(""), std::optional<std::string>(""));
  // A lone 0xFF byte is never valid in UTF-8.
  EXPECT_EQ(utf8_or_none("data\xff"), std::nullopt);
  // 0xC0 0xAF is an overlong encoding, which UTF-8 forbids.
  EXPECT_EQ(utf8_or_none("\xc0\xaf"), std::nullopt);
}

}  // namespace
}  // namespace velmora::update_recovery
