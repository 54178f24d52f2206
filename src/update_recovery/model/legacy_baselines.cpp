/*
 * Turns a previous installation state into an OldBinding. A committed previous must belong to the
 * context data root and is re-verified with the context trust. A legacy baseline must still match
 * the installer target catalog's entry for its installer, and its stored base64 bytes are
 * re-verified. Both paths produce an Expectation, whose files, skills and distribution are then
 * checked the same way before the binding is built.
 */
#include "update_recovery/model/legacy_baselines.hpp"

#include <algorithm>

#include "base/encoding/base64.hpp"
#include "base/encoding/sha256.hpp"
#include "base/json/accessors.hpp"
#include "base/text/utf8.hpp"
#include "update/catalog/descriptor.hpp"
#include "update/history/legacy_installers.hpp"
#include "update/skill_store/skills_catalog.hpp"
#include "update_state/files/layout.hpp"
#include "update_state/inventory/inventory.hpp"

namespace velmora::update_recovery {

using base::JsonValue;
using base::member_or_null;
using update_state::Baseline;
using update_state::Committed;

namespace {

// What a previous state must supply, however it is proven; `distribution` is expected to hold
// bytesBase64, size and sha256.
struct Expectation {
  JsonValue files;
  JsonValue skills;
  std::string bootstrap_hash;
  JsonValue distribution;
};

// The bootstrap hash comes from the app manifest's "requiredBootstrapHash".
Result<Expectation> from_committed(const update::UpdaterContext& context, const Committed& old) {
  if (!base::is_valid_utf8(context.dataRoot.native())) return fail("Non-Unicode profile");
  if (old.dataRoot != context.dataRoot.native()) return fail("Old committed belongs to another data root");
  const update::VerifiedTarget verified = TRY(update::verify_committed(old, context.trust));
  const std::string_view bootstrap = TRY(base::require_string_field(verified.app, "requiredBootstrapHash"));
  return Expectation{member_or_null(verified.app, "files"), verified.skills, std::string(bootstrap),
                     member_or_null(verified.app, "distribution")};
}

// The bootstrap hash comes from the descriptor's own "bootstrap" entry.
Result<Expectation> from_baseline(const Baseline& baseline, const update::VerifiedTarget& target) {
  const std::string_view installer = TRY(base::require_string_field(baseline.descriptor, "installerSha256"));
  JsonValue selected;
  std::string skills_path;
  // The installer hash selects both the catalog entry and the skills path; an unknown hash fails
  // before anything is decoded.
  if (installer == update::first_legacy_installer_sha256()) {
    selected = member_or_null(target.catalog, "legacyBaseline");
    skills_path = update_state::layout::kLegacySkillsFolder;
  } else if (installer == update::second_legacy_installer_sha256()) {
    const JsonValue* named = target.catalog.find("legacyBaselines");
    selected = named != nullptr ? member_or_null(*named, std::string(installer)) : JsonValue();
    skills_path = std::string(update_state::layout::kLegacySkillSetsFolder) + "/" + std::string(installer);
  } else {
    return fail("Unsupported published legacy installer");
  }
  // The reference and skills path stored with the baseline must equal what the current catalog
  // gives for this installer.
  if (baseline.reference != selected || baseline.skills_path != skills_path)
    return fail("Legacy baseline reference changed");
  const std::string bytes = TRY(base::decode_canonical_base64(baseline.raw_base64));
  const JsonValue descriptor = TRY(update::verify_descriptor(bytes, &selected));
  const JsonValue* schema = descriptor.find("schema");
  // The decoded bytes must re-verify to exactly the stored descriptor value, with schema 1.
  if (descriptor != baseline.descriptor || schema == nullptr || *schema != JsonValue(1))
    return fail("Legacy descriptor bytes mismatch");
  const JsonValue skills = member_or_null(descriptor, "skills");
  const std::string set_id = TRY(update::verify_skills_catalog(skills));
  // The baseline's skill-set id must appear in the target's "compatibleSkillSets". A missing
  // member, or one that is not a list, fails as well.
  const JsonValue* compatible = target.catalog.find("compatibleSkillSets");
  if (compatible == nullptr || !compatible->is_list() ||
      std::ranges::find(compatible->as_list(), JsonValue(set_id)) == compatible->as_list().end())
    return fail("Legacy baseline is incompatible with installer target");
  const JsonValue bootstrap = member_or_null(descriptor, "bootstrap");
  const std::string_view hash = TRY(base::require_string_field(bootstrap, "sha256"));
  TRY(base::require_sha256_hex(hash));
  return Expectation{member_or_null(descriptor, "files"), skills, std::string(hash),
                     member_or_null(descriptor, "distribution")};
}

}  // namespace

Result<std::optional<OldBinding>> verify_legacy_baselines(const update::UpdaterContext& context,
                                                          const update_state::Previous& previous,
                                                          const update::VerifiedTarget& target) {
  // An empty previous state gives no binding, which is not an error.
  if (previous.is_empty()) return std::optional<OldBinding>();
  const Expectation expected = previous.committed() != nullptr ? TRY(from_committed(context, *previous.committed()))
                                                               : TRY(from_baseline(*previous.legacy(), target));
  TRY(update_state::validate_file_inventory(expected.files, update_state::kMaxApplicationFiles));
  TRY(update::verify_skills_catalog(expected.skills));
  // These distribution checks run for both kinds of previous state.
  const std::string_view base64 = TRY(base::require_string_field(expected.distribution, "bytesBase64"));
  std::string bytes = TRY(base::decode_canonical_base64(base64));
  const std::uint64_t size =
      TRY(base::require_u64_field(expected.distribution, "size", kMaxOldDistributionSize, false));
  const JsonValue* sha = expected.distribution.find("sha256");
  // When sha256 is missing or not a string, the message depends on the size. For example, a size
  // of 10 with 10 decoded bytes gives "Missing string: sha256", while a size of 11 gives the
  // mismatch message.
  if (sha == nullptr || !sha->is_string()) {
    if (size == bytes.size()) return fail("Missing string: sha256");
    return fail("Old distribution binding mismatch");
  }
  // Both the declared size and the SHA-256 hex of the decoded bytes must match; a size of 120 with
  // 119 decoded bytes fails.
  if (size != bytes.size() || sha->as_string() != base::sha256_hex(bytes))
    return fail("Old distribution binding mismatch");
  // The decoded distribution bytes are moved into the binding exactly as decoded.
  return std::optional<OldBinding>(
      OldBinding{expected.bootstrap_hash, std::move(bytes), expected.files, expected.skills});
}

}  // namespace velmora::update_recovery
