#pragma once
// Another process named by id and start, so that a recorded process is told
// apart from a later one that was given the same id.
//
// Two clocks name a process's start. The creation time is the process's
// start in 100 ns units since 1601-01-01 UTC, the unit in which installer
// records keep a writer's identity: the machine's boot time plus the
// kernel's start tick of the process. The boot time the kernel reports is
// the wall clock less the time since boot, so a step of the wall clock (time
// synchronisation after boot) moves it, and with it every creation time. The
// start (ProcessStart) is the start tick together with the kernel's boot id:
// no clock step changes it, so it is what tells whether a recorded process
// still runs.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/files/files.hpp"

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

// A process's start that no step of the wall clock changes: its start in
// clock ticks since boot, and the id of that boot (a new boot starts the
// ticks again).
struct ProcessStart {
  std::uint64_t ticks = 0;
  std::string boot_id;  // the kernel's boot id, a UUID in text
  friend bool operator==(const ProcessStart&, const ProcessStart&) = default;
};

// The process's start; refused like process_creation_time once it is reaped.
OsResult<ProcessStart> process_start(const ProcessRef& process);

// Whether the process has ended, without waiting.
OsResult<bool> process_has_ended(const ProcessRef& process);

}  // namespace velmora::platform

#if VELMORA_TEST_HOOKS
namespace velmora::platform::test_clock {

// Tests: the boot time (seconds since 1970) that creation times are counted
// from, standing in for the kernel's, as a step of the wall clock would move
// it; nothing gives the kernel's again.
void set_boot_time(std::optional<std::uint64_t> seconds_since_1970);

}  // namespace velmora::platform::test_clock
#endif
