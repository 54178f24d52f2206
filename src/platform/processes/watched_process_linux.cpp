/*
 * Opens a pidfd for a process id into a WatchedProcess, and answers zero-time waits by polling
 * that descriptor through process_has_ended.
 */
#include "platform/processes/watched_process.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/basics/os_error.hpp"

namespace velmora::platform {

Result<WatchedProcess> watch_process(std::uint32_t pid) {
  const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0U);
  // A descriptor obtained for pid 0 is closed, and the call fails with the text for EINVAL.
  if (fd < 0 || pid == 0) {
    const int code = fd < 0 ? errno : EINVAL;
    if (fd >= 0) ::close(static_cast<int>(fd));
    return fail(os_error_text(code));
  }
  // pidfd_open always sets close-on-exec on the new descriptor.
  WatchedProcess process;
  process.ref_ = ProcessRef{static_cast<long>(pid), UniqueFd(static_cast<int>(fd))};
  return process;
}

ZeroWait zero_wait(const WatchedProcess& process) {
  if (!process.valid()) return ZeroWait::failed;
  const auto ended = process_has_ended(process.ref());
  if (!ended) return ZeroWait::failed;
  // A ready descriptor means the process ended (signalled); not yet ready gives timed_out.
  return *ended ? ZeroWait::signalled : ZeroWait::timed_out;
}

}  // namespace velmora::platform
