#pragma once
// Another process watched by id, standing in for a process handle opened
// with synchronize and query rights. The process descriptor (pidfd) pins the
// process: while it is open the id cannot silently name a newer process, and
// its readiness tells whether the process has ended. Its creation time is
// `process_creation_time(watched.ref())` of process_lookup.hpp, the one
// process clock.

#include <cstdint>

#include "core/result.hpp"
#include "platform/processes/process_lookup.hpp"

namespace velmora::platform {

// The outcome of a wait with no time allowed.
enum class ZeroWait { timed_out, signalled, failed };

class WatchedProcess;
Result<WatchedProcess> watch_process(std::uint32_t pid);

class WatchedProcess {
 public:
  WatchedProcess() = default;
  std::uint32_t pid() const { return static_cast<std::uint32_t>(ref_.pid); }
  bool valid() const { return ref_.handle.valid(); }
  const ProcessRef& ref() const { return ref_; }

 private:
  friend Result<WatchedProcess> watch_process(std::uint32_t pid);
  ProcessRef ref_;
};

// Opens the process descriptor of `pid`; fails with the system's text
// (pid 0 and a pid with no process both fail).
Result<WatchedProcess> watch_process(std::uint32_t pid);

// A failed wait (or an empty handle) reports `failed`.
ZeroWait zero_wait(const WatchedProcess& process);

}  // namespace velmora::platform
