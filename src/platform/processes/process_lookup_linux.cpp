#include "platform/processes/process_lookup.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <string_view>

#include "platform/processes/proc_files_linux.hpp"

namespace velmora::platform {
namespace {

std::unexpected<OsError> os_failure(int code) { return std::unexpected(OsError{code, {}}); }

constexpr std::uint64_t kUnitsPerSecond = 10'000'000;  // 100 ns units
constexpr std::uint64_t kSeconds1601To1970 = 11'644'473'600;

#if VELMORA_TEST_HOOKS
std::optional<std::uint64_t> boot_time_for_tests;
#endif

// When the machine booted, in seconds since 1970 ("btime" of /proc/stat):
// the wall clock now less the time since boot, so a step of the wall clock
// moves it.
std::optional<std::uint64_t> boot_time_seconds() {
#if VELMORA_TEST_HOOKS
  if (boot_time_for_tests) return boot_time_for_tests;
#endif
  const auto stat = read_proc_file("/proc/stat");
  if (!stat) return std::nullopt;
  constexpr std::string_view kBootTime = "\nbtime ";
  const auto at = stat->find(kBootTime);
  if (at == std::string::npos) return std::nullopt;
  const std::string_view rest = std::string_view(*stat).substr(at + kBootTime.size());
  return decimal_number(rest.substr(0, rest.find('\n')));
}

// The kernel's id of this boot: a random UUID drawn at boot, the same for
// every process until the next boot.
std::optional<std::string> boot_id() {
  constexpr std::size_t kUuidLength = 36;
  auto text = read_proc_file("/proc/sys/kernel/random/boot_id", 64);
  if (!text) return std::nullopt;
  if (!text->empty() && text->back() == '\n') text->pop_back();
  if (text->size() != kUuidLength) return std::nullopt;
  return text;
}

// The process's start in clock ticks since boot (field 22 of its stat
// line), read by id and taken as the held process's own only while that
// process still exists.
OsResult<std::uint64_t> start_ticks(const ProcessRef& process) {
  const auto stat = read_proc_file(proc_stat_path(process.pid));
  if (!stat || stat->empty()) return os_failure(ESRCH);
  const auto start = proc_stat_field(*stat, 22);
  const auto ticks = start ? decimal_number(*start) : std::nullopt;
  if (!ticks) return os_failure(EIO);
  // Until the held process is reaped its id names no other process, so the
  // value is its own exactly when the held process still exists now (a
  // zombie still does; signal 0 only asks, and a refusal of permission also
  // means it exists).
  if (::syscall(SYS_pidfd_send_signal, process.handle.get(), 0, nullptr, 0u) != 0 && errno != EPERM) {
    return os_failure(errno);
  }
  return *ticks;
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
  auto ticks = start_ticks(process);
  if (!ticks) return std::unexpected(ticks.error());
  const auto boot = boot_time_seconds();
  if (!boot) return os_failure(EIO);
  const long per_second = ::sysconf(_SC_CLK_TCK);
  if (per_second <= 0 || static_cast<std::uint64_t>(per_second) > kUnitsPerSecond) return os_failure(EIO);
  return (*boot + kSeconds1601To1970) * kUnitsPerSecond +
         *ticks * (kUnitsPerSecond / static_cast<std::uint64_t>(per_second));
}

OsResult<ProcessStart> process_start(const ProcessRef& process) {
  auto ticks = start_ticks(process);
  if (!ticks) return std::unexpected(ticks.error());
  auto boot = boot_id();
  if (!boot) return os_failure(EIO);
  return ProcessStart{*ticks, std::move(*boot)};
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

#if VELMORA_TEST_HOOKS
namespace velmora::platform::test_clock {

void set_boot_time(std::optional<std::uint64_t> seconds_since_1970) { boot_time_for_tests = seconds_since_1970; }

}  // namespace velmora::platform::test_clock
#endif
