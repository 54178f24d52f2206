#pragma once
// The setup process that writes an installation transaction, named by id and
// start, and whether a recorded one still runs. The start is the one that no
// step of the wall clock moves (platform::ProcessStart): time synchronisation
// after boot must not make a running setup program look gone, or a second
// helper would roll its transaction back under it.

#include <cstdint>
#include <string>

#include "core/result.hpp"
#include "platform/processes/process_lookup.hpp"
#include "platform/processes/watched_process.hpp"
#include "update_state/records/recovery_records.hpp"

namespace velmora::update_recovery {

// A running setup process held by its descriptor for as long as this value
// lives, with the identity that an intent records as its writer.
struct ObservedWriter {
  platform::WatchedProcess process;
  update_state::InstallerWriter identity;
};

// The `start` of an InstallerWriter: "{ticks since boot}@{boot id}". Written
// when a writer is observed and compared when it is looked for again.
std::string writer_start_text(const platform::ProcessStart& start);

// Whether two identities name the same process: the same id and the same
// start. A record without a start (kept by an older release) is compared by
// its creation time, all it has.
bool same_writer(const update_state::InstallerWriter& recorded, const update_state::InstallerWriter& seen);

// Binds the running process `pid` as the writer of this run.
// Errors: "Cannot observe the installer process" when it cannot be opened (no
// such process), "Cannot bind installer process creation time", and
// "Installer writer already exited" when it has ended already.
Result<ObservedWriter> observe_installer_writer(std::uint32_t pid);

// True when the recorded writer has ended, or its id now belongs to another
// process (not same_writer); false while it still runs.
// Errors: "Cannot fence previous installer writer: {error}" when the process
// cannot be looked up, "Cannot bind previous installer process creation time".
Result<bool> previous_writer_gone(const update_state::InstallerWriter& writer);

}  // namespace velmora::update_recovery
