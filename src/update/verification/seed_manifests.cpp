/*
 * Builds the Committed record of a seed folder from its three manifests without checking
 * signatures. The data-root check runs before or after the skills parse, as the caller asks.
 */
#include "update/verification/seed_manifests.hpp"

#include "base/json/reader.hpp"
#include "base/text/utf8.hpp"
#include "update/skill_store/skills_catalog.hpp"
#include "update_state/files/bounded_read.hpp"
#include "update_state/files/layout.hpp"
#include "update_state/files/limits.hpp"

namespace velmora::update {

namespace layout = update_state::layout;
using base::JsonValue;
using update_state::kDescriptorLimit;

Result<update_state::Committed> read_seed_manifests(const SeedManifests& source) {
  // All three files are read before any check, so a missing or oversized manifest fails first
  // whatever the data root.
  JsonValue envelope = TRY(update_state::read_json_file(source.seed / layout::kEnvelopeFile));
  const std::string app =
      TRY(update_state::read_bounded_file(source.seed / layout::kAppDescriptorFile, kDescriptorLimit));
  const std::string skills =
      TRY(update_state::read_bounded_file(source.seed / layout::kSkillsDescriptorFile, kDescriptorLimit));
  // A lambda, so the same check and text can stand at either of two places.
  const auto check_data_root = [&]() -> Result<void> {
    if (!base::is_valid_utf8(source.dataRoot.native())) return fail("Non-Unicode data root");
    return ok();
  };
  // An installer (BeforeSkillsParse) with a non-Unicode data root and a broken skills.json gets
  // "Non-Unicode data root"; a first start gets the parser's error.
  if (source.dataRootCheck == DataRootCheck::BeforeSkillsParse) TRY(check_data_root());
  const JsonValue catalog = TRY(base::parse_strict_json(skills, kDescriptorLimit));
  if (source.dataRootCheck == DataRootCheck::AfterSkillsParse) TRY(check_data_root());

  std::string skill_set_id = TRY(verify_skills_catalog(catalog));
  // The same skills bytes fill both skills and seedSkills, which makes the seed set the active
  // one. app goes in as raw text, unparsed here.
  return update_state::build_committed({
      .dataRoot = source.dataRoot.native(),
      .envelope = std::move(envelope),
      .app = app,
      .skills = skills,
      .seedSkills = skills,
      .skillSetId = std::move(skill_set_id),
      .origin = "app-seed",
      .receipt = source.receipt,
  });
}

}  // namespace velmora::update
