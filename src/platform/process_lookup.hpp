#pragma once
// Another process named by id and creation time, so that a recorded process
// is told apart from a later one that was given the same id.
//
// The creation time is the one process clock of this program: the process's
// start in 100 ns units since 1601-01-01 UTC, the unit in which installer
// records keep a writer's identity. It is the machine's boot time plus the
// kernel's start tick of the process. Both are fixed for the life of the
// process; only a step of the system clock (not a gradual adjustment) moves
// the boot time the kernel reports, and with it every value.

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

// The process's creation time as described above. An ended process that is
// not yet reaped still has its time; once the held process has been reaped
// its id may name another one, and the time is refused (ESRCH).
OsResult<std::uint64_t> process_creation_time(const ProcessRef& process);

// Whether the process has ended, without waiting.
OsResult<bool> process_has_ended(const ProcessRef& process);

}  // namespace velmora::platform
