/*
 * Out-of-line entry points for the records nested in a recovery intent. Each reader and writer
 * forwards to read_record or write_record, so key checks, missing-field rules and field order all
 * come from the RecordSpec tables in the header.
 */
#include "update_state/records/recovery_records.hpp"

namespace velmora::update_state {

// Each reader accepts the object or the array form, and every one of these tables rejects unknown
// keys.
Result<Baseline> deserialize_baseline(const base::JsonValue& v) { return read_record<Baseline>(v); }
Result<MetadataSnapshot> deserialize_metadata_snapshot(const base::JsonValue& v) {
  return read_record<MetadataSnapshot>(v);
}
Result<Publication> deserialize_publication(const base::JsonValue& v) { return read_record<Publication>(v); }
Result<RecoveryRoot> deserialize_recovery_root(const base::JsonValue& v) { return read_record<RecoveryRoot>(v); }
Result<ProfilePlan> deserialize_profile_plan(const base::JsonValue& v) { return read_record<ProfilePlan>(v); }
// A missing `start` keeps its empty default because it is defaulted, so a two-element array [pid,
// created] also reads.
Result<InstallerWriter> deserialize_installer_writer(const base::JsonValue& v) {
  return read_record<InstallerWriter>(v);
}

// Writers emit fields in table order. InstallerWriter leaves out `start` when it is empty, so such
// a record writes back unchanged.
void serialize_baseline(const Baseline& r, std::string& out) { write_record(r, out); }
void serialize_metadata_snapshot(const MetadataSnapshot& r, std::string& out) { write_record(r, out); }
void serialize_publication(const Publication& r, std::string& out) { write_record(r, out); }
void serialize_recovery_root(const RecoveryRoot& r, std::string& out) { write_record(r, out); }
void serialize_profile_plan(const ProfilePlan& r, std::string& out) { write_record(r, out); }
void serialize_installer_writer(const InstallerWriter& r, std::string& out) { write_record(r, out); }

}  // namespace velmora::update_state
