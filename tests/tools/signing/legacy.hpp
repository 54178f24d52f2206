#pragma once
// Committed records of releases, and the material of installations that
// replaced a legacy release: legacy baseline documents and the proofs that
// tie them to a signed catalog.

#include <string>
#include <string_view>

#include "platform/basics/host.hpp"
#include "signing/material.hpp"
#include "signing/release.hpp"
#include "update_state/records/committed.hpp"

namespace velmora::signing {

// The Committed record that installs `release` for `data_root`. With origin
// "app-seed" the seed skills are the active ones (seedSkillsBase64 empty);
// otherwise the release's skills are active and the seed catalog is carried
// only when it differs. receipt null, no proofs.
update_state::Committed committed_of(const Release& release, std::string data_root, std::string origin = "update");

// A legacy baseline: what a legacy installer put on disk.
struct BaselineSpec {
  std::string installer_sha256;  // which published legacy installer
  JsonList files;                // default: one application file
  std::string bootstrap_path = std::string(platform::kExecutableName);
  std::string bootstrap = "legacy bootstrap bytes";
  JsonValue skills;          // default: one skill "legacy" with a SKILL.md
  std::string distribution;  // default: distribution_bytes("0.5.4", "0.5.4")
  JsonObject overrides;      // as in CatalogSpec
};

JsonValue baseline_value(const BaselineSpec& spec);
// The baseline document's bytes: compact.
std::string baseline_bytes(const BaselineSpec& spec);
// The skills catalog a default BaselineSpec carries, and its set id.
JsonValue default_baseline_skills();

// A legacy installation on disk (its bootstrap, `resources` and
// distribution.json) and the folder of its seed skills (one folder per
// skill id), described as the baseline of the published legacy installer
// `installer_sha256`.
struct LegacyBaseline {
  std::string bytes;         // the baseline document
  std::string skill_set_id;  // of its seed skills
  fs::path skills;           // the seed skills' folder
};
Result<LegacyBaseline> describe_legacy_installation(const fs::path& install, const fs::path& skills,
                                                    std::string installer_sha256);

// Names the baseline in the release's signed catalog as its "legacyBaseline"
// (the first published legacy installer's member), makes its skill set
// compatible, and signs the catalog again.
Result<void> carry_legacy_baseline(Release& release, const LegacyBaseline& baseline, const KeyPair& key,
                                   std::string_view key_id);

// Writes the baseline and its seed skills into the installation's
// update-seed, where a seed carries them: legacy-baseline.json and
// legacy-skills/<id>/...
Result<void> write_legacy_baseline(const fs::path& install_root, const LegacyBaseline& baseline);

// A proof: the envelope of a catalog that names the baseline, the reference
// of the descriptor it uses, and the baseline bytes in base64.
update_state::LegacyProvenance legacy_proof(const JsonValue& envelope, std::string reference,
                                            std::string_view baseline);

}  // namespace velmora::signing
