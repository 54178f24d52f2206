#pragma once
// Journal: the write-ahead record of an in-place update (.updates/journal.json).
// While it exists an update is under way or was interrupted, and it holds
// what is needed to finish the transaction in either direction.

#include <cstdint>
#include <string>

#include "base/json/value.hpp"
#include "core/result.hpp"
#include "update_state/records/committed.hpp"
#include "update_state/records/record.hpp"

namespace velmora::update_state {

struct Journal {
  std::uint32_t schema = 0;
  std::string txId;
  Committed old;      // committed state when the update began
  Committed target;   // committed state the update installs
  std::string phase;  // "prepared" or "probing"
  std::string installIdentity;
  std::string dataIdentity;
  friend bool operator==(const Journal&, const Journal&) = default;
};

template <>
struct RecordSpec<Journal> {
  static constexpr std::string_view name = "Journal";
  static constexpr UnknownKeys unknown_keys = UnknownKeys::ignore;
  static constexpr std::array fields = {
      field<&Journal::schema>("schema"),
      field<&Journal::txId>("txId"),
      field<&Journal::old>("old"),
      field<&Journal::target>("target"),
      field<&Journal::phase>("phase"),
      field<&Journal::installIdentity>("installIdentity"),
      field<&Journal::dataIdentity>("dataIdentity"),
  };
};

Result<Journal> deserialize_journal(const base::JsonValue& value);
void serialize_journal(const Journal& record, std::string& out);
// The bytes of journal.json; refused when a nested value is too deep to be
// read back.
Result<std::string> encode_journal(const Journal& record);

}  // namespace velmora::update_state
