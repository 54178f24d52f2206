/*
 * Builds Committed records from their raw material and passes reading, writing, encoding and value
 * conversion to the shared record functions. What those functions do for each record type is set
 * by its RecordSpec: the field names and order, which fields may be absent, and how unknown keys
 * are handled.
 */
#include "update_state/records/committed.hpp"

#include "base/encoding/base64.hpp"
#include "base/encoding/sha256.hpp"

namespace velmora::update_state {

Committed build_committed(CommittedMaterial material) {
  Committed record;
  record.schema = 1;
  record.dataRoot = std::move(material.dataRoot);
  // The release id is the digest of the same app bytes that are stored as base64 just below, so
  // the id always matches the content the record carries.
  record.appReleaseId = base::sha256_hex(material.app);
  record.skillSetId = std::move(material.skillSetId);
  record.envelope = std::move(material.envelope);
  record.appBase64 = base::encode_base64(material.app);
  record.skillsBase64 = base::encode_base64(material.skills);
  record.seedSkillsBase64 = base::encode_base64(material.seedSkills);
  record.origin = std::move(material.origin);
  record.receipt = std::move(material.receipt);
  return record;
}

Result<Committed> deserialize_committed(const base::JsonValue& v) { return read_record<Committed>(v); }

Result<LegacyProvenance> deserialize_legacy_provenance(const base::JsonValue& v) {
  return read_record<LegacyProvenance>(v);
}

void serialize_committed(const Committed& r, std::string& out) { write_record(r, out); }

void serialize_legacy_provenance(const LegacyProvenance& r, std::string& out) { write_record(r, out); }

Result<std::string> encode_committed(const Committed& r) { return encode_record(r); }

base::JsonValue committed_to_value(const Committed& r) { return record_to_value(r); }

base::JsonValue legacy_provenance_to_value(const LegacyProvenance& r) { return record_to_value(r); }

bool committed_json_equal(const Committed& a, const Committed& b) {
  // This compares the JSON value forms, unlike operator==, which compares the structs member by
  // member.
  return committed_to_value(a) == committed_to_value(b);
}

}  // namespace velmora::update_state
