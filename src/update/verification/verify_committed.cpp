/*
 * Verifies a committed record end to end and turns it into a verified target. The historical
 * proofs and the signed catalog are checked first, then the base64 app document is pinned by the
 * catalog's appRelease descriptor and checked member by member. After that the seed and active
 * skills catalogs are decoded, pinned and verified. Each step returns early through TRY, so the
 * result is the first failing check's message or the full target.
 */
#include <algorithm>
#include <array>

#include "base/encoding/base64.hpp"
#include "base/encoding/sha256.hpp"
#include "base/json/accessors.hpp"
#include "base/json/reader.hpp"
#include "platform/basics/host.hpp"
#include "update/catalog/descriptor.hpp"
#include "update/catalog/signed_catalog.hpp"
#include "update/history/historical_proofs.hpp"
#include "update/skill_store/skills_catalog.hpp"
#include "update/verification/verified_target.hpp"
#include "update/verification/version_text.hpp"
#include "update_state/inventory/inventory.hpp"

namespace velmora::update {

using base::JsonList;
using base::JsonObject;
using base::JsonValue;
using base::member_or_null;

namespace {

bool same_member(const JsonValue& a, const std::string& a_key, const JsonValue& b, const std::string& b_key) {
  return member_or_null(a, a_key) == member_or_null(b, b_key);
}

// Schema, platform and the two values the catalog fixes for its release.
Result<void> check_app_identity(const JsonValue& app, const JsonValue& catalog) {
  // Schema must be the number 1 and platform this build's platform id; the other two members only
  // have to equal the catalog's members of the same name.
  const bool matches = member_or_null(app, "schema") == JsonValue(1) &&
                       member_or_null(app, "platform") == JsonValue(std::string(platform::kPlatformId)) &&
                       same_member(app, "requiredBootstrapHash", catalog, "requiredBootstrapHash") &&
                       same_member(app, "agentProtocol", catalog, "agentProtocol");
  if (!matches) return fail("App identity mismatch");
  return ok();
}

Result<void> check_versions(const JsonValue& app) {
  // Each key must hold a string of version shape: "2.0.1" passes, while "2.0" has only two parts
  // and fails.
  for (const char* key : {"appVersion", "pellomarVersion"}) {
    const std::string_view version = TRY(base::require_string_field(app, key));
    if (!is_version_text(version)) return fail("Invalid app/client version");
  }
  return ok();
}

Result<void> check_command_catalog_hashes(const JsonValue& app) {
  const JsonValue hashes = member_or_null(app, "commandCatalogHash");
  for (const char* key : {"lazy", "build", "full"}) {
    // All three entries must be SHA-256 hex digest strings; without a commandCatalogHash object
    // the first key already fails.
    const std::string_view digest = TRY(base::require_string_field(hashes, key));
    TRY(base::require_sha256_hex(digest));
  }
  return ok();
}

// distribution.json travels inside app.json; its versions must be the descriptor's.
Result<void> check_distribution(const JsonValue& app) {
  const JsonValue distribution = member_or_null(app, "distribution");
  const std::string_view encoded = TRY(base::require_string_field(distribution, "bytesBase64"));
  const std::string bytes = TRY(base::decode_canonical_base64(encoded));
  // The declared size is bounded by kMaxDistributionSize, and both the decoded length and the
  // digest must equal the declared values.
  const std::uint64_t size = TRY(base::require_u64_field(distribution, "size", kMaxDistributionSize, false));
  if (bytes.size() != size) return fail("Distribution bytes mismatch");
  const std::string_view digest = TRY(base::require_string_field(distribution, "sha256"));
  if (digest != base::sha256_hex(bytes)) return fail("Distribution bytes mismatch");
  // Parsing happens only after the bytes are proven, so the version members come from exactly the
  // bytes the digest names.
  const JsonValue parsed = TRY(base::parse_strict_json(bytes, kMaxDistributionSize));
  if (!same_member(parsed, "version", app, "appVersion") ||
      !same_member(parsed, "pellomarVersion", app, "pellomarVersion"))
    return fail("Distribution version mismatch");
  return ok();
}

// A skills catalog held as base64 in the record, pinned by `descriptor`.
struct CheckedSkills {
  JsonValue catalog;
  std::string id;
};
Result<CheckedSkills> check_skills(std::string_view encoded, const JsonValue* descriptor) {
  const std::string bytes = TRY(base::decode_canonical_base64(encoded));
  // The decoded bytes must match the descriptor before they are parsed; the catalog is then
  // verified as a skills catalog, which yields its id.
  JsonValue catalog = TRY(verify_descriptor(bytes, descriptor));
  std::string id = TRY(verify_skills_catalog(catalog));
  return CheckedSkills{std::move(catalog), std::move(id)};
}

bool lists_text(const JsonValue& list, const std::string& text) {
  // A value that is not a list lists nothing, so a missing compatibility list fails every check
  // that uses it.
  return list.is_list() && std::ranges::find(list.as_list(), JsonValue(text)) != list.as_list().end();
}

}  // namespace

// The one data-format declaration this build supports; an app's dataFormats must equal it as a
// whole value, so an extra format or another read list counts as unsupported.
JsonValue supported_data_formats() {
  JsonObject conversations;
  conversations.emplace("read", JsonValue(JsonList{JsonValue(1), JsonValue(2)}));
  conversations.emplace("write", JsonValue(2));
  JsonObject formats;
  formats.emplace("conversations", JsonValue(std::move(conversations)));
  formats.emplace("skillStore", JsonValue(1));
  return JsonValue(std::move(formats));
}

Result<VerifiedTarget> verify_committed(const update_state::Committed& record, const Trust& trust) {
  if (record.schema != 1) return fail("Committed schema");
  TRY(verify_historical_proofs(record.legacyProvenance, trust));
  VerifiedCatalog verified = TRY(verify_signed_catalog(record.envelope, trust));
  const JsonValue& catalog = verified.catalog;

  const std::string app_bytes = TRY(base::decode_canonical_base64(record.appBase64));
  JsonValue app = TRY(verify_descriptor(app_bytes, catalog.find("appRelease")));
  // Besides matching the descriptor, the record's appReleaseId must equal the sha256 member of the
  // catalog's appRelease entry.
  if (member_or_null(member_or_null(catalog, "appRelease"), "sha256") != JsonValue(record.appReleaseId))
    return fail("App identity mismatch");
  TRY(check_app_identity(app, catalog));
  TRY(update_state::validate_file_inventory(app.find("files"), update_state::kMaxApplicationFiles));
  TRY(check_versions(app));
  TRY(check_command_catalog_hashes(app));
  if (member_or_null(app, "dataFormats") != supported_data_formats()) return fail("Unsupported data format");
  TRY(check_distribution(app));

  const JsonValue* seed_descriptor = app.find("seedSkillSet");
  // An empty seedSkillsBase64 makes the active bytes serve as the seed, so those bytes are checked
  // against the seed descriptor.
  const std::string& seed_encoded = record.seedSkillsBase64.empty() ? record.skillsBase64 : record.seedSkillsBase64;
  CheckedSkills seed = TRY(check_skills(seed_encoded, seed_descriptor));
  // A record whose origin is "app-seed" runs the seed set, so its active catalog is pinned by the
  // app's seed descriptor instead of the catalog's skillSet entry.
  const JsonValue* active_descriptor = record.origin == "app-seed" ? seed_descriptor : catalog.find("skillSet");
  CheckedSkills active = TRY(check_skills(record.skillsBase64, active_descriptor));

  const JsonValue compatible = member_or_null(catalog, "compatibleSkillSets");
  // The active id must be the recorded one, and the signed catalog must list both the active and
  // the seed ids as compatible.
  if (active.id != record.skillSetId || !lists_text(compatible, active.id) || !lists_text(compatible, seed.id))
    return fail("Incompatible app/skill pair");

  return VerifiedTarget{std::move(verified.digest), std::move(active.id),   std::move(verified.catalog), std::move(app),
                        std::move(active.catalog),  std::move(seed.catalog)};
}

}  // namespace velmora::update
