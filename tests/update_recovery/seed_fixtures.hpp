/*
 * Builds signed seed folders for the recovery tests. make_seed writes a small resources tree and a
 * skills tree under a work folder and sets the catalog overrides SeedSpec asks for. It applies the
 * final release edit, signs with the test key pair, and keeps every seed file's bytes in a map.
 * write_seed lays that map out on disk, and test_trust gives the trust record matching the test
 * key.
 */
#pragma once
// Signed seed folders for the recovery tests: a real release signed with the
// test key, optionally carrying the two legacy baselines and repair files,
// and the trust record that accepts it.

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "base/encoding/base64.hpp"
#include "base/json/writer.hpp"
#include "fixtures/temp_dir.hpp"
#include "signing/key.hpp"
#include "signing/legacy.hpp"
#include "signing/material.hpp"
#include "signing/release.hpp"
#include "update/history/legacy_installers.hpp"
#include "update/trust/trust.hpp"

namespace velmora::update_recovery::testing {

namespace fs = std::filesystem;
using base::JsonList;
using base::JsonObject;
using base::JsonValue;

// The key is the test key pair's public key as base64 DER, so releases signed by make_seed verify
// against this record.
inline update::Trust test_trust() {
  const signing::TrustSpec spec = signing::test_trust_spec();
  return update::Trust{spec.key_id,   base::encode_base64(signing::public_key_der(signing::test_key_pair())),
                       spec.channel,  spec.platform,
                       spec.base_url, spec.allow_insecure};
}

struct SeedSpec {
  bool first_baseline = false;
  bool second_baseline = false;
  bool repair = false;
  std::uint64_t sequence = 1;
  std::string bootstrap_hash = std::string(64, '0');
  std::string server = "server\n";  // content of resources/app/server.js
  std::uint64_t repair_schema = 1;
  // Edit of the first legacy baseline before it is described.
  std::function<void(signing::BaselineSpec&)> baseline_change = {};
  // Last edit of the release before it is signed.
  std::function<void(signing::ReleaseSpec&)> change = {};
};

// A signed release and every file of its seed folder.
struct SeedMaterial {
  signing::Release release;
  fs::path resources;                        // the release's resources tree
  std::map<std::string, std::string> files;  // seed-relative path -> bytes
};

inline std::string legacy_first() { return std::string(update::first_legacy_installer_sha256()); }
inline std::string legacy_second() { return std::string(update::second_legacy_installer_sha256()); }

// The change is applied before serialising, so the edit shows in the bytes and in any descriptor
// later derived from them.
inline std::string baseline_bytes_for(const std::string& installer,
                                      const std::function<void(signing::BaselineSpec&)>& change = {}) {
  signing::BaselineSpec spec;
  spec.installer_sha256 = installer;
  if (change) change(spec);
  return signing::baseline_bytes(spec);
}

// Writes the release's trees below `work` and signs it.
inline SeedMaterial make_seed(const fs::path& work, const SeedSpec& spec = {}) {
  SeedMaterial seed;
  seed.resources = work / "resources";
  fs::create_directories(seed.resources / "app");
  velmora::testing::write_text(seed.resources / "app" / "server.js", spec.server);
  fs::create_directories(work / "skills" / "alpha");
  velmora::testing::write_text(work / "skills" / "alpha" / "SKILL.md", "# Alpha\n");

  signing::ReleaseSpec release;
  release.resources = seed.resources;
  release.skills = work / "skills";
  release.sequence = spec.sequence;
  release.bootstrap_hash = spec.bootstrap_hash;
  // release_set comes from the skills folder just written and legacy_set from the default baseline
  // skills. Both are listed as compatible whenever either baseline is requested.
  const JsonValue skills = *signing::skills_catalog_of_folder(release.skills);
  const std::string release_set = signing::skill_set_id(skills.find("skills")->as_list());
  const std::string legacy_set = signing::skill_set_id(signing::default_baseline_skills().find("skills")->as_list());
  const std::string legacy_skill = "# Legacy skill\n";
  if (spec.first_baseline || spec.second_baseline)
    release.catalog_overrides["compatibleSkillSets"] = JsonValue(JsonList{release_set, legacy_set});
  if (spec.first_baseline) {
    // Only the first baseline takes baseline_change. Its descriptor goes under legacyBaseline and
    // its bytes under legacy-baseline.json.
    const std::string bytes = baseline_bytes_for(legacy_first(), spec.baseline_change);
    release.catalog_overrides["legacyBaseline"] = signing::descriptor_value(signing::describe(bytes));
    seed.files["legacy-baseline.json"] = bytes;
    seed.files["legacy-skills/legacy/SKILL.md"] = legacy_skill;
  }
  if (spec.second_baseline) {
    const std::string bytes = baseline_bytes_for(legacy_second());
    // The second baseline is keyed by its installer hash, both in the catalog object and in both
    // of its seed file paths.
    release.catalog_overrides["legacyBaselines"] =
        JsonValue(JsonObject{{legacy_second(), signing::descriptor_value(signing::describe(bytes))}});
    seed.files["legacy-baselines/" + legacy_second() + ".json"] = bytes;
    seed.files["legacy-skill-sets/" + legacy_second() + "/legacy/SKILL.md"] = legacy_skill;
  }
  if (spec.repair) {
    // The repair list describes one file, and its bytes are also stored under repair-files/ so the
    // file matches its listed entry.
    const std::string list = base::write_json(JsonObject{
        {"schema", JsonValue(spec.repair_schema)}, {"files", JsonList{signing::file_entry("bin/tool.txt", "tool\n")}}});
    release.catalog_overrides["repairFiles"] = signing::descriptor_value(signing::describe(list));
    seed.files["repair-files.json"] = list;
    seed.files["repair-files/bin/tool.txt"] = "tool\n";
  }
  // spec.change runs after every override, so it can replace or remove any of them before signing.
  if (spec.change) spec.change(release);
  seed.release = *signing::make_release(release, signing::test_key_pair());
  // The envelope, app and skills files are taken from the signed release. The resources tree is
  // not added to files; only its path is kept in seed.resources.
  seed.files["envelope.json"] = base::write_json(seed.release.envelope);
  seed.files["app.json"] = seed.release.app;
  seed.files["skills.json"] = seed.release.skills;
  return seed;
}

inline void write_seed(const fs::path& dir, const SeedMaterial& seed) {
  fs::create_directories(dir);
  for (const auto& [path, bytes] : seed.files) {
    // Parent folders are created first, since paths such as legacy-skills/legacy/SKILL.md are
    // nested.
    fs::create_directories((dir / path).parent_path());
    velmora::testing::write_text(dir / path, bytes);
  }
}

}  // namespace velmora::update_recovery::testing
