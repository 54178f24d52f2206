#include "platform/process_lookup.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <string_view>

#include "platform/proc_files_linux.hpp"

namespace velmora::platform {
namespace {

std::unexpected<OsError> os_failure(int code) { return std::unexpected(OsError{code, {}}); }

constexpr std::uint64_t kUnitsPerSecond = 10'000'000;  // 100 ns units
constexpr std::uint64_t kSeconds1601To1970 = 11'644'473'600;

// When the machine booted, in seconds since 1970 ("btime" of /proc/stat).
std::optional<std::uint64_t> boot_time_seconds() {
  const auto stat = read_proc_file("/proc/stat");
  if (!stat) return std::nullopt;
  constexpr std::string_view kBootTime = "\nbtime ";
  const auto at = stat->find(kBootTime);
  if (at == std::string::npos) return std::nullopt;
  const std::string_view rest = std::string_view(*stat).substr(at + kBootTime.size());
  return decimal_number(rest.substr(0, rest.find('\n')));
}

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
  const auto stat = read_proc_file(proc_stat_path(process.pid));
  if (!stat || stat->empty()) return os_failure(ESRCH);
  // Field 22 is the start time, in clock ticks since boot.
  const auto start = proc_stat_field(*stat, 22);
  const auto ticks = start ? decimal_number(*start) : std::nullopt;
  if (!ticks) return os_failure(EIO);
  const auto boot = boot_time_seconds();
  if (!boot) return os_failure(EIO);
  const long per_second = ::sysconf(_SC_CLK_TCK);
  if (per_second <= 0 || static_cast<std::uint64_t>(per_second) > kUnitsPerSecond) return os_failure(EIO);
  // The file was read by id. Until the held process is reaped its id names no
  // other process, so the value is its own exactly when the held process
  // still exists now (a zombie still does; signal 0 only asks, and a refusal
  // of permission also means it exists).
  if (::syscall(SYS_pidfd_send_signal, process.handle.get(), 0, nullptr, 0u) != 0 && errno != EPERM) {
    return os_failure(errno);
  }
  return (*boot + kSeconds1601To1970) * kUnitsPerSecond +
         *ticks * (kUnitsPerSecond / static_cast<std::uint64_t>(per_second));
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
