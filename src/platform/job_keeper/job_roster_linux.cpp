/*
 * Walks /proc to find the processes below a given one and records each with its start time, so
 * that a pid can later be checked to still name the same process. Paths and numbers are built and
 * parsed by hand, without allocation. list_children reads the children list of every thread of one
 * process. record_tree applies it breadth first and stores the count after the entries.
 */
#include "platform/job_keeper/job_roster_linux.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace velmora::platform::keeper {
namespace {

// "/proc/<pid>" followed by `suffix` into `path`; no allocation.
void proc_path(char* path, std::int32_t pid, const char* suffix) {
  char digits[16];
  int n = 0;
  auto value = static_cast<std::uint32_t>(pid);
  // Digits come out lowest first and are copied back in reverse below: pid 4021 gives "1204" here
  // and "/proc/4021" in the path.
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value);
  int at = 0;
  for (const char* c = "/proc/"; *c; ++c) path[at++] = *c;
  while (n) path[at++] = digits[--n];
  for (const char* c = suffix; *c; ++c) path[at++] = *c;
  path[at] = '\0';
}

// Reads a small /proc file into `buf`; its length, or -1.
ssize_t read_small(const char* path, char* buf, std::size_t size) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  // One read, keeping a byte for the terminating NUL; a longer file is cut at size - 1 bytes.
  ssize_t got = ::read(fd, buf, size - 1);
  ::close(fd);
  if (got >= 0) buf[got] = '\0';
  return got;
}

bool known(const RosterEntry* entries, std::size_t count, std::int32_t pid) {
  for (std::size_t i = 0; i < count; ++i)
    if (entries[i].pid == pid) return true;
  return false;
}

}  // namespace

bool read_session_and_start(std::int32_t pid, std::int32_t* session, std::uint64_t* start_time) {
  char path[64];
  proc_path(path, pid, "/stat");
  char buf[1024];
  ssize_t got = read_small(path, buf, sizeof buf);
  if (got <= 0) return false;
  // The command name may hold spaces and parentheses: fields are counted
  // after the last ')'. The session is field 6, the start time field 22.
  ssize_t at = -1;
  for (ssize_t i = 0; i < got; ++i)
    if (buf[i] == ')') at = i;
  if (at < 0) return false;
  // Field 2 is the command name, which ends at the ')' just passed. Each space closes a field, so
  // the session is taken at the space after field 6, and the loop stops at the space after field
  // 22 with the start time in `value`. Non-digits such as the state letter are skipped.
  int field = 2;
  std::uint64_t value = 0;
  for (++at; at < got; ++at) {
    if (buf[at] == ' ') {
      if (field == 6) *session = static_cast<std::int32_t>(value);
      if (field == 22) break;
      ++field;
      value = 0;
    } else if (buf[at] >= '0' && buf[at] <= '9') {
      value = value * 10 + static_cast<unsigned>(buf[at] - '0');
    }
  }
  if (field != 22) return false;
  *start_time = value;
  return true;
}

bool read_start_time(std::int32_t pid, std::uint64_t* start_time) {
  std::int32_t session;
  return read_session_and_start(pid, &session, start_time);
}

std::size_t list_children(std::int32_t pid, RosterEntry* out, std::size_t capacity) {
  char path[64];
  proc_path(path, pid, "/task");
  int tasks = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (tasks < 0) return 0;
  std::size_t added = 0;
  alignas(8) char entries[4096];
  for (;;) {
    long n = ::syscall(SYS_getdents64, tasks, entries, sizeof entries);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      auto* entry = reinterpret_cast<struct dirent64*>(entries + off);
      off += entry->d_reclen;
      // Skips "." and "..": only numeric thread ids have a children list.
      if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
      char children_path[96];
      int at = 0;
      for (const char* c = path; *c; ++c) children_path[at++] = *c;
      children_path[at++] = '/';
      for (const char* c = entry->d_name; *c && at < 80; ++c) children_path[at++] = *c;
      for (const char* c = "/children"; *c; ++c) children_path[at++] = *c;
      children_path[at] = '\0';
      char list[4096];
      ssize_t got = read_small(children_path, list, sizeof list);
      std::int32_t child = 0;
      bool digits = false;
      // Going on to i == got treats the end of the text as one more separator, so a last pid
      // without a trailing space is still taken. When the read failed (got is -1), the loop does
      // not run.
      for (ssize_t i = 0; i <= got; ++i) {
        if (i < got && list[i] >= '0' && list[i] <= '9') {
          child = child * 10 + (list[i] - '0');
          digits = true;
          continue;
        }
        // A child is kept only when this call has not added it yet and its start time can still be
        // read. Otherwise its slot is reused for the next one.
        if (digits && added < capacity && !known(out, added, child)) {
          out[added] = {child, 0};
          if (read_start_time(child, &out[added].start_time)) ++added;
        }
        child = 0;
        digits = false;
      }
    }
  }
  ::close(tasks);
  return added;
}

void record_tree(Roster& roster, pid_t self) {
  roster.session = static_cast<std::int32_t>(::getsid(0));
  // Breadth first, the entries themselves serving as the queue.
  std::size_t count = list_children(self, roster.entries, Roster::kCapacity);
  // `count` grows while the loop runs: each entry's children are appended after the last entry.
  // Listing stops adding once kCapacity entries are filled.
  for (std::size_t next = 0; next < count; ++next)
    count += list_children(roster.entries[next].pid, roster.entries + count, Roster::kCapacity - count);
  roster.count = static_cast<std::uint32_t>(count);
}

}  // namespace velmora::platform::keeper
