/*
 * Verifies each historical baseline proof. Its catalog's signature is checked under the trust, and
 * its reference picks a baseline descriptor from that catalog together with the legacy installer
 * digest that baseline must name. The decoded baseline bytes must match that descriptor, then pass
 * checks on installer, file inventory, bootstrap entry and skills catalog. The same signed catalog
 * must list the resulting skill-set id as compatible. Verified proofs are collected by SHA-256 of
 * the baseline bytes, mapped to the set id.
 */
#include "update/history/historical_proofs.hpp"

#include <algorithm>

#include "base/encoding/base64.hpp"
#include "base/encoding/sha256.hpp"
#include "platform/basics/host.hpp"
#include "update/catalog/descriptor.hpp"
#include "update/catalog/signed_catalog.hpp"
#include "update/history/legacy_installers.hpp"
#include "update/skill_store/skills_catalog.hpp"
#include "update_state/inventory/inventory.hpp"

namespace velmora::update {

using base::JsonList;
using base::JsonValue;

namespace {

constexpr std::string_view kSingleReference = "legacyBaseline";
constexpr std::string_view kNamedReferencePrefix = "legacyBaselines/";

// The catalog's descriptor that a reference selects (null when the catalog
// lacks it) and the installer digest the baseline must name.
struct SelectedBaseline {
  // A null JsonValue when the catalog has no member for the reference; it is handed to
  // verify_descriptor as the expected descriptor.
  JsonValue descriptor;
  std::string_view installer_sha256;
};

// Only two references are accepted: the literal "legacyBaseline", tied to the first installer
// digest, or "legacyBaselines/" followed by exactly the second installer digest, which is then
// looked up as a key of the catalog's legacyBaselines object. The prefix followed by any other
// digest fails.
Result<SelectedBaseline> select_baseline(const JsonValue& catalog, std::string_view reference) {
  if (reference == kSingleReference) {
    const JsonValue* member = catalog.find(std::string(kSingleReference));
    return SelectedBaseline{member != nullptr ? *member : JsonValue(), first_legacy_installer_sha256()};
  }
  const std::string_view second = second_legacy_installer_sha256();
  if (reference.starts_with(kNamedReferencePrefix) && reference.substr(kNamedReferencePrefix.size()) == second) {
    const JsonValue* named = catalog.find("legacyBaselines");
    const JsonValue* member = named != nullptr ? named->find(std::string(second)) : nullptr;
    return SelectedBaseline{member != nullptr ? *member : JsonValue(), second};
  }
  return fail("Unknown historical baseline reference");
}

Result<void> check_installer(const JsonValue& baseline, std::string_view installer_sha256) {
  const JsonValue* schema = baseline.find("schema");
  const JsonValue* installer = baseline.find("installerSha256");
  // Schema must equal the number 1, and the installer member must be a 64-character text equal to
  // the digest the reference selected; a missing member fails the same way as a wrong one.
  const bool matches = schema != nullptr && *schema == JsonValue(1) && installer != nullptr && installer->is_string() &&
                       installer->as_string().size() == 64 && installer->as_string() == installer_sha256;
  if (!matches) return fail("Historical baseline installer mismatch");
  return ok();
}

Result<void> check_bootstrap(const JsonValue& baseline) {
  const JsonValue* bootstrap = baseline.find("bootstrap");
  // The bootstrap entry is validated as a one-element inventory list, so a missing bootstrap is
  // checked as a null entry rather than skipped.
  const JsonValue single(JsonList{bootstrap != nullptr ? *bootstrap : JsonValue()});
  TRY(update_state::validate_file_inventory(single, 1));
  const JsonValue* path = bootstrap != nullptr ? bootstrap->find("path") : nullptr;
  if (path == nullptr || *path != JsonValue(std::string(platform::kExecutableName)))
    return fail("Historical baseline bootstrap path mismatch");
  return ok();
}

// False when the member is missing or not a list; otherwise an exact element match against the
// text as a JSON string.
bool lists_text(const JsonValue* list, const std::string& text) {
  return list != nullptr && list->is_list() &&
         std::ranges::find(list->as_list(), JsonValue(text)) != list->as_list().end();
}

}  // namespace

Result<ProofMap> verify_historical_proofs(std::span<const update_state::LegacyProvenance> proofs, const Trust& trust) {
  // Checked before any proof is verified.
  if (proofs.size() > kMaxHistoricalProofs) return fail("Too many historical baseline proofs");
  ProofMap verified;
  for (const update_state::LegacyProvenance& proof : proofs) {
    const VerifiedCatalog signed_catalog = TRY(verify_signed_catalog(proof.envelope, trust));
    const SelectedBaseline selected = TRY(select_baseline(signed_catalog.catalog, proof.reference));
    const std::string bytes = TRY(base::decode_canonical_base64(proof.baselineBase64));
    const JsonValue baseline = TRY(verify_descriptor(bytes, &selected.descriptor));
    TRY(check_installer(baseline, selected.installer_sha256));
    TRY(update_state::validate_file_inventory(baseline.find("files"), update_state::kMaxApplicationFiles));
    TRY(check_bootstrap(baseline));
    const JsonValue* skills = baseline.find("skills");
    std::string skill_set_id = TRY(verify_skills_catalog(skills != nullptr ? *skills : JsonValue()));
    if (!lists_text(signed_catalog.catalog.find("compatibleSkillSets"), skill_set_id))
      return fail("Historical baseline was not accepted by its signed catalog");
    // Keyed by the digest of the decoded bytes, so two proofs of the same baseline bytes fail even
    // when their catalogs or references differ.
    if (!verified.emplace(base::sha256_hex(bytes), std::move(skill_set_id)).second)
      return fail("Duplicate historical baseline proof");
  }
  return verified;
}

}  // namespace velmora::update
