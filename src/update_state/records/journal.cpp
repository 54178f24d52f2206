/*
 * Thin entry points for the Journal record; each forwards to the generic table-driven reader,
 * writer or encoder.
 */
#include "update_state/records/journal.hpp"

namespace velmora::update_state {

Result<Journal> deserialize_journal(const base::JsonValue& v) { return read_record<Journal>(v); }

void serialize_journal(const Journal& r, std::string& out) { write_record(r, out); }

Result<std::string> encode_journal(const Journal& r) { return encode_record(r); }

}  // namespace velmora::update_state
