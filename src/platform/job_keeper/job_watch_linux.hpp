#pragma once
// The owner's watch over the keepers of its jobs. A keeper that dies while
// its job is still held (the OOM killer, a stray kill) is noticed at once:
// the owner ends what the keeper's roster names and every process below
// those, and reports it on its standard error. The warden below the keeper
// does the same from its side; the owner's part matters when the warden has
// died too, and the job's orphans went to init.

#include <atomic>
#include <cstddef>
#include <memory>

#include "platform/basics/unique_fd.hpp"
#include "platform/job_keeper/job_roster_linux.hpp"

namespace velmora::platform {

// A roster in memory the owner shares with a keeper program: mapped here,
// and `memory` for the keeper to map in turn (closed once it has been handed
// over). Both are empty (errno set) when the memory cannot be had. Processes
// forked later do not inherit the mapping: other jobs' keepers need not.
struct SharedRoster {
  std::shared_ptr<keeper::Roster> roster;
  UniqueFd memory;
};
SharedRoster map_shared_roster();

// Watches `connection` (a descriptor of the owner's own, closed by the
// watch) until it hangs up. A hang-up while `closed` is false means the
// keeper `keeper_pid` died: the job's processes are ended and reported.
void watch_keeper(UniqueFd connection, long keeper_pid, std::shared_ptr<keeper::Roster> roster,
                  std::shared_ptr<std::atomic<bool>> closed);

// Stops every process the roster names (still the same process) and every
// process below them, then kills them all; returns how many.
std::size_t end_rostered_processes(const keeper::Roster& roster);

}  // namespace velmora::platform
