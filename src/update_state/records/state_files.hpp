#pragma once
// The records' state files: each record is encoded compactly and replaced
// atomically through the state writer (96 MiB limit, "State size limit");
// committed.json is read back under the same limit.

#include <filesystem>

#include "core/result.hpp"
#include "update_state/records/committed.hpp"
#include "update_state/records/intent.hpp"
#include "update_state/records/journal.hpp"

namespace velmora::update_state {

// A record that could not be read back ("JSON depth limit") is refused
// before anything is created on disk.
Result<void> write_state_committed(const std::filesystem::path& path, const Committed& record);
Result<void> write_state_journal(const std::filesystem::path& path, const Journal& record);
Result<void> write_state_intent(const std::filesystem::path& path, const Intent& record);
Result<void> write_state_recovery_intent(const std::filesystem::path& path, const RecoveryIntent& record);

// committed.json: the file read and parsed under the state-file limit, then
// the Committed reader; the first error text is returned unchanged (a missing
// file gives the system's not-found text).
Result<Committed> read_committed(const std::filesystem::path& path);

}  // namespace velmora::update_state
