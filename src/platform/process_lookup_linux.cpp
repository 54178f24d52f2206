#include "platform/process_lookup.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "platform/proc_files_linux.hpp"

namespace velmora::platform {
namespace {

std::unexpected<OsError> os_failure(int code) { return std::unexpected(OsError{code, {}}); }

}  // namespace

OsResult<std::optional<ProcessRef>> open_process(long pid) {
  // Ids the kernel can never have given out name no process.
  if (pid <= 0 || pid > INT_MAX) return std::optional<ProcessRef>{};
  const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u);
  if (fd < 0) {
    if (errno == ESRCH || errno == EINVAL) return std::optional<ProcessRef>{};
    return os_failure(errno);
  }
  return std::optional<ProcessRef>{ProcessRef{pid, UniqueFd(static_cast<int>(fd))}};
}

OsResult<std::uint64_t> process_creation_time(const ProcessRef& process) {
  // A process that ended before or while its file was read is gone.
  const auto stat = read_proc_file(proc_stat_path(process.pid));
  if (!stat || stat->empty()) return os_failure(ESRCH);
  // Field 22 is the start time, in clock ticks since boot.
  const auto start = proc_stat_field(*stat, 22);
  const auto ticks = start ? decimal_number(*start) : std::nullopt;
  if (!ticks) return os_failure(EIO);
  const long per_second = ::sysconf(_SC_CLK_TCK);
  if (per_second <= 0 || per_second > 10'000'000) return os_failure(EIO);
  // The id may have been given to another process after the one we hold had
  // ended and was reaped; only while ours still runs after the read is the
  // value surely its own.
  auto ended = process_has_ended(process);
  if (!ended) return std::unexpected(ended.error());
  if (*ended) return os_failure(ESRCH);
  return *ticks * static_cast<std::uint64_t>(10'000'000 / per_second);
}

OsResult<bool> process_has_ended(const ProcessRef& process) {
  pollfd entry{process.handle.get(), POLLIN, 0};
  while (true) {
    const int ready = ::poll(&entry, 1, 0);
    if (ready >= 0) return ready > 0;
    if (errno != EINTR) return os_failure(errno);
  }
}

}  // namespace velmora::platform
