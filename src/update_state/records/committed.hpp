#pragma once
// Committed: the authority on what is installed (.updates/committed.json),
// self-contained so that the installed state can be verified again from the
// record alone; and LegacyProvenance, one historical baseline proof that an
// installation descends from a published legacy release.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "core/result.hpp"
#include "update_state/records/record.hpp"

namespace velmora::update_state {

struct LegacyProvenance {
  base::JsonValue envelope;    // signed catalog envelope describing the baseline
  std::string reference;       // "legacyBaseline" or "legacyBaselines/<sha256>"
  std::string baselineBase64;  // the baseline document's bytes
  friend bool operator==(const LegacyProvenance&, const LegacyProvenance&) = default;
};

struct Committed {
  std::uint32_t schema = 0;
  std::string dataRoot;
  std::string appReleaseId;
  std::string skillSetId;
  base::JsonValue envelope;  // the signed catalog envelope, parsed
  std::string appBase64;
  std::string skillsBase64;
  std::string seedSkillsBase64;                    // empty: the seed skills are skillsBase64
  std::string origin;                              // "update", "app-seed", or empty
  base::JsonValue receipt;                         // how the state was produced; any JSON value
  std::vector<LegacyProvenance> legacyProvenance;  // left out of the file when empty
  friend bool operator==(const Committed&, const Committed&) = default;
};

template <>
struct RecordSpec<LegacyProvenance> {
  static constexpr std::string_view name = "LegacyProvenance";
  static constexpr UnknownKeys unknown_keys = UnknownKeys::reject;
  static constexpr std::array fields = {
      field<&LegacyProvenance::envelope>("envelope"),
      field<&LegacyProvenance::reference>("reference"),
      field<&LegacyProvenance::baselineBase64>("baselineBase64"),
  };
};

template <>
struct RecordSpec<Committed> {
  static constexpr std::string_view name = "Committed";
  static constexpr UnknownKeys unknown_keys = UnknownKeys::ignore;
  static constexpr std::array fields = {
      field<&Committed::schema>("schema"),
      field<&Committed::dataRoot>("dataRoot"),
      field<&Committed::appReleaseId>("appReleaseId"),
      field<&Committed::skillSetId>("skillSetId"),
      field<&Committed::envelope>("envelope"),
      field<&Committed::appBase64>("appBase64"),
      field<&Committed::skillsBase64>("skillsBase64"),
      field<&Committed::seedSkillsBase64>("seedSkillsBase64", Presence::defaulted),
      field<&Committed::origin>("origin", Presence::defaulted),
      field<&Committed::receipt>("receipt", Presence::defaulted),
      field<&Committed::legacyProvenance, Omit::when_empty>("legacyProvenance", Presence::defaulted),
  };
};

// What a producer of a committed state holds: the bytes of the application
// descriptor and of the skills catalogs, whose digest and base64 forms the
// record carries, and the values it copies as they are.
struct CommittedMaterial {
  std::string dataRoot;
  base::JsonValue envelope;
  std::string_view app;         // app.json
  std::string_view skills;      // the active skills catalog
  std::string_view seedSkills;  // empty: the record names no separate seed skills
  std::string skillSetId;       // the active catalog's id, verified by the caller
  std::string origin;
  base::JsonValue receipt;
};

// A schema-1 record of the material: appReleaseId is the SHA-256 of the
// application descriptor; no legacy provenance.
Committed build_committed(CommittedMaterial material);

Result<Committed> deserialize_committed(const base::JsonValue& value);
Result<LegacyProvenance> deserialize_legacy_provenance(const base::JsonValue& value);

// Append the compact object text (fields in declaration order).
void serialize_committed(const Committed& record, std::string& out);
void serialize_legacy_provenance(const LegacyProvenance& record, std::string& out);

// The bytes of committed.json; refused when a nested value is too deep to be
// read back.
Result<std::string> encode_committed(const Committed& record);

// The JSON value forms, for comparisons and embedding.
base::JsonValue committed_to_value(const Committed& record);
base::JsonValue legacy_provenance_to_value(const LegacyProvenance& record);

// Equal as JSON values: member order inside envelope or receipt does not
// matter, and an empty list equals a list that was never set.
bool committed_json_equal(const Committed& a, const Committed& b);

}  // namespace velmora::update_state
