#pragma once
// The job's roster: the processes below a keeper, as the keeper last saw
// them, in memory it shares with its owner. Should the keeper die together
// with its warden, the job's orphans go to init, out of any job's reach; the
// owner then ends them from the roster. The keeper's side runs in the keeper
// program, which links nothing it does not need: raw system calls only, no
// allocation, no locks.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace velmora::platform::keeper {

// A process and its start time (clock ticks since boot), which tells it
// from a later process that got the same pid.
struct RosterEntry {
  std::int32_t pid;
  std::uint64_t start_time;
};

// `session` is the keeper's session, which its warden leads: every process
// of the job that has not made a session of its own stays in it, whoever
// adopted it since.
struct Roster {
  static constexpr std::size_t kCapacity = 4096;
  std::int32_t session;
  std::uint32_t count;
  RosterEntry entries[kCapacity];
};

// The session and the start time of `pid` from /proc/<pid>/stat; false
// when it has ended.
bool read_session_and_start(std::int32_t pid, std::int32_t* session, std::uint64_t* start_time);
bool read_start_time(std::int32_t pid, std::uint64_t* start_time);

// Appends to `out` (at most `capacity`) the children of `pid`, through the
// children list of each of its threads; returns how many were added.
std::size_t list_children(std::int32_t pid, RosterEntry* out, std::size_t capacity);

// Writes the session and every live descendant of `self` into `roster`.
void record_tree(Roster& roster, pid_t self);

}  // namespace velmora::platform::keeper
