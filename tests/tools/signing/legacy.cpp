/*
 * Builds records and documents for releases and for installations that replace a legacy release:
 * the Committed record a release installs, the legacy baseline document describing what a legacy
 * installer left on disk, and the proof tying it to a signed catalog. describe_legacy_installation
 * reads an installation into a BaselineSpec and renders it with baseline_bytes.
 * carry_legacy_baseline then names that document in the release's catalog and re-signs it in
 * place, so anything later written from the Release sees the new catalog. write_legacy_baseline
 * stores the document and its seed skills in the update seed.
 */
#include "signing/legacy.hpp"

#include "base/encoding/base64.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "update_state/files/layout.hpp"

namespace velmora::signing {

using base::encode_base64;

update_state::Committed committed_of(const Release& release, std::string data_root, std::string origin) {
  // An installer seed carries only the seed skills; an update names them
  // apart when they differ from its active skills.
  const bool from_seed = origin == "app-seed";
  // For an update, seed skills are passed only when they differ from the active skills, otherwise
  // an empty view; for "app-seed" the seed skills become the active ones, so nothing separate is
  // passed.
  const std::string_view seed_skills =
      !from_seed && release.seed_skills != release.skills ? std::string_view(release.seed_skills) : std::string_view();
  // Designated initialisers must follow the member order of the record type.
  return update_state::build_committed({
      .dataRoot = std::move(data_root),
      .envelope = release.envelope,
      .app = release.app,
      .skills = from_seed ? release.seed_skills : release.skills,
      .seedSkills = seed_skills,
      .skillSetId = from_seed ? release.seed_skill_set_id : release.skill_set_id,
      .origin = std::move(origin),
      .receipt = {},
  });
}

JsonValue default_baseline_skills() {
  JsonList files;
  files.push_back(file_entry("SKILL.md", "# Legacy skill\n"));
  JsonList skills;
  skills.push_back(skill_entry("legacy", std::move(files)));
  return skills_catalog(std::move(skills));
}

JsonValue baseline_value(const BaselineSpec& spec) {
  JsonObject baseline;
  baseline.emplace("schema", JsonValue(1));
  baseline.emplace("installerSha256", spec.installer_sha256);
  JsonList files = spec.files;
  // An empty list is replaced by one default application file, so only an override can leave the
  // baseline without files.
  if (files.empty()) files.push_back(file_entry("app/server.js", "legacy server\n"));
  baseline.emplace("files", JsonValue(std::move(files)));
  baseline.emplace("bootstrap", file_entry(spec.bootstrap_path, spec.bootstrap));
  baseline.emplace("skills", spec.skills.is_null() ? default_baseline_skills() : spec.skills);
  // An empty distribution means the default 0.5.4 bytes; the same text is embedded as base64 and
  // pinned by its own digest and size, so the three members agree unless overridden.
  const std::string distribution = spec.distribution.empty() ? distribution_bytes("0.5.4", "0.5.4") : spec.distribution;
  const Descriptor pinned = describe(distribution);
  JsonObject dist;
  dist.emplace("bytesBase64", encode_base64(distribution));
  dist.emplace("sha256", pinned.sha256);
  dist.emplace("size", JsonValue(pinned.size));
  baseline.emplace("distribution", JsonValue(std::move(dist)));
  // Overrides run last so they beat every computed member: a null value removes the member and any
  // other value replaces or adds it, e.g. {"schema": null} drops the schema.
  for (const auto& [key, value] : spec.overrides) {
    if (value.is_null())
      baseline.erase(key);
    else
      baseline[key] = value;
  }
  return JsonValue(std::move(baseline));
}

std::string baseline_bytes(const BaselineSpec& spec) { return base::write_json(baseline_value(spec)); }

Result<LegacyBaseline> describe_legacy_installation(const fs::path& install, const fs::path& skills,
                                                    std::string installer_sha256) {
  namespace layout = update_state::layout;
  BaselineSpec spec;
  spec.installer_sha256 = std::move(installer_sha256);
  spec.files = TRY(inventory_of_folder(layout::resources_folder(install)));
  // An installation with no resources is refused instead of being given the default file that
  // baseline_value would substitute.
  if (spec.files.empty()) return fail("A legacy installation without resources: " + install.string());
  spec.bootstrap = TRY(read_file((install / layout::kExecutableFile).string()));
  spec.distribution = TRY(read_file(layout::distribution_path(install).string()));
  spec.skills = TRY(skills_catalog_of_folder(skills));
  // The set id is computed from the "skills" list inside the catalog just read, so it identifies
  // the same skills the document embeds.
  return LegacyBaseline{baseline_bytes(spec), skill_set_id(spec.skills.find("skills")->as_list()), skills};
}

Result<void> carry_legacy_baseline(Release& release, const LegacyBaseline& baseline, const KeyPair& key,
                                   std::string_view key_id) {
  JsonValue catalog = TRY(base::parse_strict_json(release.payload, release.payload.size()));
  JsonObject members = catalog.as_object();
  // The baseline is pinned by digest and size of these exact bytes, so the file
  // write_legacy_baseline stores must be baseline.bytes unchanged.
  members["legacyBaseline"] = descriptor_value(describe(baseline.bytes));
  JsonList sets = members["compatibleSkillSets"].as_list();
  // Appended, so the catalog's existing compatible sets are kept and the baseline's set is added
  // last.
  sets.emplace_back(baseline.skill_set_id);
  members["compatibleSkillSets"] = JsonValue(std::move(sets));
  // The payload has changed, so the old signature no longer covers it; re-signing is needed for
  // the catalog to verify.
  resign(release, key, key_id, base::write_json(JsonValue(std::move(members))));
  return ok();
}

Result<void> write_legacy_baseline(const fs::path& install_root, const LegacyBaseline& baseline) {
  const fs::path seed = update_state::layout::update_seed_folder(install_root);
  TRY(write_file(seed / update_state::layout::kLegacyBaselineFile, baseline.bytes));
  // The skills are copied only after the document was written; a write failure returns before any
  // copying.
  return copy_tree(baseline.skills, seed / update_state::layout::kLegacySkillsFolder);
}

update_state::LegacyProvenance legacy_proof(const JsonValue& envelope, std::string reference,
                                            std::string_view baseline) {
  return update_state::LegacyProvenance{envelope, std::move(reference), encode_base64(baseline)};
}

}  // namespace velmora::signing
