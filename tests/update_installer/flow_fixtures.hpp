#pragma once
// A schema-1 installation on real signed material: the setup program's
// payload folder for a release signed with the test key, an installation
// folder (empty, legacy 0.5.4 or committed) and a data root, and what the
// setup program's copying puts in place.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/encoding/sha256.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "fixtures/temp_dir.hpp"
#include "platform/basics/host.hpp"
#include "signing/legacy.hpp"
#include "signing/release.hpp"
#include "update/context/updater_context.hpp"
#include "update/skill_store/skill_store.hpp"
#include "update_recovery/seed_fixtures.hpp"
#include "update_recovery/transaction/installer_control.hpp"
#include "update_state/files/limits.hpp"
#include "update_state/records/state_files.hpp"

namespace velmora::update_installer::testing {

namespace fs = std::filesystem;
using base::JsonValue;
using update_recovery::testing::SeedMaterial;
using update_recovery::testing::SeedSpec;

inline const fs::path kLauncher{std::string(platform::kExecutableName)};
// Where a release carries the skills that finalize installs into the profile.
inline const fs::path kSkillsInResources = "python/Lib/site-packages/pellomar/skills";
// What a default legacy baseline describes.
inline const std::string kLegacyLauncherBytes = "legacy bootstrap bytes";
inline const std::string kLegacyServer = "legacy server\n";

using velmora::testing::put;

// A signed release whose skills lie inside its resources, as an installed
// release holds them, with its seed folder's files.
inline SeedMaterial make_flow_seed(const fs::path& work, SeedSpec spec) {
  spec.change = [change = spec.change](signing::ReleaseSpec& release) {
    put(release.resources / kSkillsInResources / "alpha" / "SKILL.md", "# Alpha\n");
    release.skills = release.resources / kSkillsInResources;
    if (change) change(release);
  };
  return update_recovery::testing::make_seed(work, spec);
}

struct FlowFixture {
  velmora::testing::TempDir dir;
  fs::path install = dir / "install";
  fs::path data = dir / "profiles" / "data";
  fs::path payload = dir / "payload";
  std::string bootstrap = "new launcher bytes";
  SeedMaterial seed;
  update::UpdaterContext context;

  explicit FlowFixture(SeedSpec spec = {}) {
    fs::create_directories(install);
    fs::create_directories(data);
    spec.bootstrap_hash = base::sha256_hex(bootstrap);
    seed = make_flow_seed(dir / "work", spec);
    update_recovery::testing::write_seed(payload, seed);
    context.installRoot = install;
    context.dataRoot = data;
    context.trust = update_recovery::testing::test_trust();
    context.bootstrapHash = spec.bootstrap_hash;
  }

  fs::path updates() const { return install / ".updates"; }
  fs::path legacy_skills() const { return payload / "legacy-skills"; }

  // The payload's legacy-baseline.json, parsed as the prepare stage does.
  std::optional<JsonValue> legacy_baseline() const {
    const auto found = seed.files.find("legacy-baseline.json");
    if (found == seed.files.end()) return std::nullopt;
    return *base::parse_strict_json(found->second, 8'388'608);
  }

  // A legacy 0.5.4 installation as the default baseline describes it.
  void make_legacy_installation() const {
    put(install / kLauncher, kLegacyLauncherBytes);
    put(install / "resources/app/server.js", kLegacyServer);
  }

  // An earlier release of `sequence`, installed and committed for
  // `data_root` with its watermark and skill packages. With `legacy_proof`
  // the earlier release had replaced a legacy one and its record carries
  // the proof of that legacy baseline. Gives the committed record.
  update_state::Committed make_committed_installation(std::uint64_t sequence, const std::string& data_root,
                                                      bool legacy_proof = false) const {
    SeedSpec spec;
    spec.sequence = sequence;
    spec.server = "old server\n";
    spec.bootstrap_hash = context.bootstrapHash;
    spec.first_baseline = legacy_proof;
    const SeedMaterial old = make_flow_seed(dir / "old", spec);
    put(install / kLauncher, bootstrap);
    EXPECT_TRUE(signing::copy_tree(old.resources, install / "resources"));
    update_state::Committed record = signing::committed_of(old.release, data_root, "app-seed");
    if (legacy_proof) {
      record.legacyProvenance = {
          signing::legacy_proof(old.release.envelope, "legacyBaseline", old.files.at("legacy-baseline.json"))};
    }
    EXPECT_TRUE(update_state::write_state_committed(updates() / "committed.json", record));
    put(updates() / "highest.json",
        base::write_json(base::JsonObject{{"digest", old.release.digest}, {"sequence", sequence}}));
    const JsonValue skills = *base::parse_strict_json(old.release.skills, 1 << 20);
    const fs::path source = old.resources / kSkillsInResources;
    EXPECT_TRUE(update::install_skill_packages(data, skills, "seed", &source));
    return record;
  }

  // What the setup program's copying leaves: the launcher, the resources
  // and, unless told otherwise, the seed folder of the release.
  void copy_release(bool with_seed = true) const {
    put(install / kLauncher, bootstrap);
    fs::remove_all(install / "resources");
    EXPECT_TRUE(signing::copy_tree(seed.resources, install / "resources"));
    fs::remove_all(install / "update-seed");
    if (with_seed) update_recovery::testing::write_seed(install / "update-seed", seed);
  }
};

// The helper's control values as a test drives them: a health check that
// records what it was shown and answers `health`, and a cancel probe that
// answers `cancel`.
struct ControlProbe {
  Result<void> health = ok();
  bool cancel = false;
  std::function<void()> during_health;  // what the health script does besides
  int health_runs = 0;
  fs::path workspace;
  JsonValue expected;

  update_recovery::InstallerControl control() {
    return update_recovery::InstallerControl{
        [this] { return cancel; },
        [this](const fs::path& at, const JsonValue& value) -> Result<void> {
          ++health_runs;
          if (during_health) during_health();
          workspace = at;
          expected = value;
          return health;
        },
    };
  }
};

}  // namespace velmora::update_installer::testing
