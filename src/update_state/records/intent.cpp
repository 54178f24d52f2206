/*
 * Binds Intent and RecoveryIntent to the shared record reader and writer. It also encodes a
 * recovery space probe, checks an encoded recovery intent against its size limit, and tells the
 * two installer record kinds apart by their schema number.
 */
#include "update_state/records/intent.hpp"

namespace velmora::update_state {

Result<Intent> deserialize_intent(const base::JsonValue& v) { return read_record<Intent>(v); }

Result<RecoveryIntent> deserialize_recovery_intent(const base::JsonValue& v) { return read_record<RecoveryIntent>(v); }

void serialize_intent(const Intent& r, std::string& out) { write_record(r, out); }

void serialize_recovery_intent(const RecoveryIntent& r, std::string& out) { write_record(r, out); }

Result<std::string> encode_intent(const Intent& r) { return encode_record(r); }

Result<std::string> encode_recovery_intent(const RecoveryIntent& r) { return encode_record(r); }

Result<std::string> encode_recovery_space_probe(const Committed& target, const Previous& previous,
                                                const std::vector<MetadataSnapshot>& metadata,
                                                const ProfilePlan& profile) {
  // The probe is a four-element JSON array of target, previous, the metadata list and the profile,
  // in that order. Nothing in this body fails, so the Result always holds the text.
  std::string out = "[";
  serialize_committed(target, out);
  out += ',';
  serialize_previous(previous, out);
  out += ',';
  FieldCodec<std::vector<MetadataSnapshot>>::write(metadata, out);
  out += ',';
  serialize_profile_plan(profile, out);
  out += ']';
  return out;
}

Result<void> check_recovery_intent_size(std::size_t encoded_length) {
  // A length exactly at kRecoveryIntentLimit passes; one byte more fails.
  if (encoded_length > kRecoveryIntentLimit) return fail("Recovery intent exceeds metadata limit");
  return ok();
}

Result<InstallerRecordKind> installer_record_kind(const base::JsonValue& document) {
  const base::JsonValue* schema = document.find("schema");
  // Only an unsigned schema of 1 or 2 is accepted. A missing schema, a document that is no object,
  // a float such as 1.0, a text or any other number all end in the failure below.
  if (schema != nullptr && schema->is_u64()) {
    if (schema->as_u64() == 1) return InstallerRecordKind::intent;
    if (schema->as_u64() == 2) return InstallerRecordKind::recovery;
  }
  return fail("Unknown installer intent; repair required");
}

}  // namespace velmora::update_state
