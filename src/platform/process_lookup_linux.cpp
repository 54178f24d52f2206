#include "platform/process_lookup.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <sstream>
#include <string>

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
  std::ifstream stat("/proc/" + std::to_string(process.pid) + "/stat");
  std::string line;
  if (!stat || !std::getline(stat, line)) return os_failure(ESRCH);
  // The command name (field 2) is in parentheses and may itself hold spaces
  // or parentheses; the fields after the last ')' are plain numbers.
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return os_failure(EIO);
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  // Field 3 (the state) is the first one after the name; the start time is field 22.
  for (int index = 3; index <= 22; ++index) {
    if (!(fields >> field)) return os_failure(EIO);
  }
  std::uint64_t ticks = 0;
  try {
    ticks = std::stoull(field);
  } catch (...) {
    return os_failure(EIO);
  }
  const long per_second = ::sysconf(_SC_CLK_TCK);
  if (per_second <= 0 || per_second > 10'000'000) return os_failure(EIO);
  // The id may have been given to another process after the one we hold had
  // ended and was reaped; only while ours still runs after the read is the
  // value surely its own.
  auto ended = process_has_ended(process);
  if (!ended) return std::unexpected(ended.error());
  if (*ended) return os_failure(ESRCH);
  return ticks * static_cast<std::uint64_t>(10'000'000 / per_second);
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
