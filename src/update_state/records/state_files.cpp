/*
 * Each writer encodes its record with the matching encoder and passes the text to
 * write_state_file, with an encoding error returned through TRY before the writer runs;
 * read_committed parses the file with read_json_file and hands the result to
 * deserialize_committed.
 */
#include "update_state/records/state_files.hpp"

#include "update_state/files/bounded_read.hpp"
#include "update_state/files/state_writer.hpp"

namespace velmora::update_state {

Result<void> write_state_committed(const std::filesystem::path& path, const Committed& record) {
  return write_state_file(path, TRY(encode_committed(record)));
}

Result<void> write_state_journal(const std::filesystem::path& path, const Journal& record) {
  return write_state_file(path, TRY(encode_journal(record)));
}

Result<void> write_state_intent(const std::filesystem::path& path, const Intent& record) {
  return write_state_file(path, TRY(encode_intent(record)));
}

Result<void> write_state_recovery_intent(const std::filesystem::path& path, const RecoveryIntent& record) {
  return write_state_file(path, TRY(encode_recovery_intent(record)));
}

Result<Committed> read_committed(const std::filesystem::path& path) {
  return deserialize_committed(TRY(read_json_file(path)));
}

}  // namespace velmora::update_state
