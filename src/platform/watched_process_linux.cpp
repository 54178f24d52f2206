/*
 * Opens a pidfd for a process id, polls it with no timeout to learn whether the process has ended,
 * and derives its start time from procfs. watch_process must run first: zero_wait reports an empty
 * handle as failed, and process_creation_time reads the stat file by the pinned id. The creation
 * time adds the start tick of /proc/<pid>/stat to the btime line of /proc/stat, both turned into
 * 100 ns units counted from 1601.
 */
#include "platform/watched_process.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "platform/os_error.hpp"
#include "platform/proc_files_linux.hpp"

namespace velmora::platform {

namespace {

// Seconds between 1601-01-01 and 1970-01-01.
constexpr std::uint64_t kEpochDifferenceSeconds = 11644473600ULL;

Result<std::string> read_proc_text(const std::filesystem::path& path) {
  auto text = read_proc_file(path);
  if (!text) return fail("Cannot read " + path.string());
  return std::move(*text);
}

// Shared by both readers, so a missing field and a non-numeric value give the same text.
constexpr const char* kMalformedStatus = "Malformed process status";

Result<std::uint64_t> boot_time_seconds() {
  const std::string stat = TRY(read_proc_text("/proc/stat"));
  // The leading newline makes the key match only at the start of a line that follows another line.
  constexpr std::string_view kBootTime = "\nbtime ";
  const auto at = stat.find(kBootTime);
  if (at == std::string::npos) return fail("No boot time in /proc/stat");
  // With no newline after the value, find gives npos and substr keeps the rest of the text.
  const std::string_view rest = std::string_view(stat).substr(at + kBootTime.size());
  const auto seconds = decimal_number(rest.substr(0, rest.find('\n')));
  if (!seconds) return fail(kMalformedStatus);
  return *seconds;
}

// Field 22 of /proc/<pid>/stat: the start time in clock ticks since boot.
Result<std::uint64_t> start_ticks(std::uint32_t pid) {
  const std::string stat = TRY(read_proc_text(proc_stat_path(pid)));
  // A missing field and a field that does not parse both end as kMalformedStatus.
  const auto field = proc_stat_field(stat, 22);
  const auto ticks = field ? decimal_number(*field) : std::nullopt;
  if (!ticks) return fail(kMalformedStatus);
  return *ticks;
}

}  // namespace

Result<WatchedProcess> watch_process(std::uint32_t pid) {
  const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0U);
  // Pid 0 is refused even when the call succeeds; that descriptor is closed before the failure
  // returns.
  if (fd < 0 || pid == 0) {
    // errno is read before close, so the close cannot change the reported code.
    const int code = fd < 0 ? errno : EINVAL;
    if (fd >= 0) ::close(static_cast<int>(fd));
    return fail(os_error_text(code));
  }
  // pidfd_open always sets close-on-exec on the new descriptor.
  WatchedProcess process;
  process.fd_ = UniqueFd(static_cast<int>(fd));
  process.pid_ = pid;
  return process;
}

ZeroWait zero_wait(const WatchedProcess& process) {
  if (!process.valid()) return ZeroWait::failed;
  // A zero timeout makes poll return at once; the pidfd becomes readable once the process has
  // ended.
  pollfd entry{process.fd_.get(), POLLIN, 0};
  const int ready = ::poll(&entry, 1, 0);
  if (ready < 0) return ZeroWait::failed;
  if (ready == 0) return ZeroWait::timed_out;
  // Readiness without POLLIN, such as an error bit alone, is reported as failed.
  return (entry.revents & POLLIN) != 0 ? ZeroWait::signalled : ZeroWait::failed;
}

Result<std::uint64_t> process_creation_time(const WatchedProcess& process) {
  const std::uint64_t ticks = TRY(start_ticks(process.pid()));
  const std::uint64_t boot = TRY(boot_time_seconds());
  const long per_second = ::sysconf(_SC_CLK_TCK);
  if (per_second <= 0) return fail(os_error_text(EINVAL));
  // At 100 ticks per second each tick is 100000 units, so a start tick of 250 adds 25000000 units,
  // which is 2.5 s.
  const std::uint64_t tick_units = 10'000'000ULL / static_cast<std::uint64_t>(per_second);
  return (boot + kEpochDifferenceSeconds) * 10'000'000ULL + ticks * tick_units;
}

}  // namespace velmora::platform
