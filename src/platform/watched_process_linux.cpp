#include "platform/watched_process.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/os_error.hpp"

namespace velmora::platform {

namespace {

// Seconds between 1601-01-01 and 1970-01-01.
constexpr std::uint64_t kEpochDifferenceSeconds = 11644473600ULL;

Result<std::string> read_proc_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("Cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

Result<std::uint64_t> boot_time_seconds() {
  const std::string stat = TRY(read_proc_text("/proc/stat"));
  const auto at = stat.find("\nbtime ");
  if (at == std::string::npos) return fail("No boot time in /proc/stat");
  return std::stoull(stat.substr(at + 7));
}

// Field 22 of /proc/<pid>/stat; the command name (field 2) may hold spaces
// and parentheses, so counting starts after its last ')'.
Result<std::uint64_t> start_ticks(std::uint32_t pid) {
  const std::string stat = TRY(read_proc_text("/proc/" + std::to_string(pid) + "/stat"));
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return fail("Malformed process status");
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  // After ')' comes field 3 (state); the start time is field 22.
  for (int index = 3; index <= 22; ++index) {
    if (!(fields >> field)) return fail("Malformed process status");
  }
  return std::stoull(field);
}

}  // namespace

Result<WatchedProcess> watch_process(std::uint32_t pid) {
  const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0U);
  if (fd < 0 || pid == 0) {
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
  pollfd entry{process.fd_.get(), POLLIN, 0};
  const int ready = ::poll(&entry, 1, 0);
  if (ready < 0) return ZeroWait::failed;
  if (ready == 0) return ZeroWait::timed_out;
  return (entry.revents & POLLIN) != 0 ? ZeroWait::signalled : ZeroWait::failed;
}

Result<std::uint64_t> process_creation_time(const WatchedProcess& process) {
  try {
    const std::uint64_t ticks = TRY(start_ticks(process.pid()));
    const std::uint64_t boot = TRY(boot_time_seconds());
    const long per_second = ::sysconf(_SC_CLK_TCK);
    if (per_second <= 0) return fail(os_error_text(EINVAL));
    const std::uint64_t tick_units = 10'000'000ULL / static_cast<std::uint64_t>(per_second);
    return (boot + kEpochDifferenceSeconds) * 10'000'000ULL + ticks * tick_units;
  } catch (const std::exception&) {
    return fail("Malformed process status");
  }
}

}  // namespace velmora::platform
