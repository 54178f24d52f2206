#pragma once
// Another process watched by id and start time, standing in for a process
// handle opened with synchronize and query rights. The process descriptor
// (pidfd) pins the process: while it is open the id cannot silently name a
// newer process, and its readiness tells whether the process has ended.

#include <cstdint>

#include "core/result.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::platform {

// The outcome of a wait with no time allowed.
enum class ZeroWait { timed_out, signalled, failed };

class WatchedProcess;
Result<WatchedProcess> watch_process(std::uint32_t pid);
ZeroWait zero_wait(const WatchedProcess& process);

class WatchedProcess {
 public:
  WatchedProcess() = default;
  std::uint32_t pid() const { return pid_; }
  bool valid() const { return fd_.valid(); }

 private:
  friend Result<WatchedProcess> watch_process(std::uint32_t pid);
  friend ZeroWait zero_wait(const WatchedProcess& process);
  UniqueFd fd_;
  std::uint32_t pid_ = 0;
};

// Opens the process descriptor of `pid`; fails with the system's text
// (pid 0 and a pid with no process both fail).
Result<WatchedProcess> watch_process(std::uint32_t pid);

// A failed wait (or an empty handle) reports `failed`.
ZeroWait zero_wait(const WatchedProcess& process);

// When the process started, in 100 ns units since 1601-01-01 UTC (the unit of
// the process identities the installer records): the boot time plus the
// start tick of /proc/<pid>/stat, read after the descriptor is open. An ended
// process that is not yet reaped still has its time. Should the id have been
// reused in between, the pinned process has ended, which the caller's next
// zero_wait reports.
Result<std::uint64_t> process_creation_time(const WatchedProcess& process);

}  // namespace velmora::platform
