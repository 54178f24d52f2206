#pragma once
// Another process named by id and creation time, so that a recorded process
// is told apart from a later one that was given the same id.
//
// The creation time is the process's start in 100 ns units counted from the
// boot of the machine (the kernel's start time in clock ticks, scaled). It is
// fixed for the life of the process and, unlike a wall-clock time derived
// from it, does not move when the system clock is set.

#include <cstdint>
#include <optional>

#include "platform/files.hpp"

namespace velmora::platform {

// A held reference to a process: its id cannot be reused while held.
struct ProcessRef {
  long pid = 0;
  UniqueFd handle;  // a pidfd
};

// The running (or ended but not yet reaped) process with this id; nothing
// when no such process exists. Other failures (for example a refused
// lookup) are errors.
OsResult<std::optional<ProcessRef>> open_process(long pid);

// The process's creation time as described above.
OsResult<std::uint64_t> process_creation_time(const ProcessRef& process);

// Whether the process has ended, without waiting.
OsResult<bool> process_has_ended(const ProcessRef& process);

}  // namespace velmora::platform
