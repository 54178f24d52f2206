#pragma once
// Whether the installer process that wrote a recovery intent still runs.

#include "core/result.hpp"
#include "update_state/records/recovery_records.hpp"

namespace velmora::update_recovery {

// True when the recorded writer has ended, or its id now belongs to another
// process (another creation time); false while it still runs.
// Errors: "Cannot fence previous installer writer: {error}" when the process
// cannot be looked up, "Cannot bind previous installer process creation time".
Result<bool> previous_writer_gone(const update_state::InstallerWriter& writer);

}  // namespace velmora::update_recovery
