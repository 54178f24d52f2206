#pragma once
// The setup process that writes an installation transaction, named by id and
// creation time, and whether a recorded one still runs.

#include <cstdint>

#include "core/result.hpp"
#include "platform/watched_process.hpp"
#include "update_state/records/recovery_records.hpp"

namespace velmora::update_recovery {

// A running setup process held by its descriptor for as long as this value
// lives, with the identity that an intent records as its writer.
struct ObservedWriter {
  platform::WatchedProcess process;
  update_state::InstallerWriter identity;
};

// Binds the running process `pid` as the writer of this run.
// Errors: "Cannot observe the installer process" when it cannot be opened (no
// such process), "Cannot bind installer process creation time", and
// "Installer writer already exited" when it has ended already.
Result<ObservedWriter> observe_installer_writer(std::uint32_t pid);

// True when the recorded writer has ended, or its id now belongs to another
// process (another creation time); false while it still runs.
// Errors: "Cannot fence previous installer writer: {error}" when the process
// cannot be looked up, "Cannot bind previous installer process creation time".
Result<bool> previous_writer_gone(const update_state::InstallerWriter& writer);

}  // namespace velmora::update_recovery
