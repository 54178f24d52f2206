/*
 * Finds every descendant of the keeper by reading /proc, and signals or counts them, using raw
 * system calls and one table mapped ahead of time. reserve_tree_table must succeed before
 * kill_tree or count_tree runs, because scan_tree writes through g_table. Both of those first ask
 * has_children, so a keeper with no child never scans. scan_tree lists /proc and reads each
 * process's parent and state, then spreads a mark from the keeper down to its descendants;
 * kill_tree and count_tree act on the members it leaves.
 */
#include "platform/job_keeper/keeper_tree_linux.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstring>

namespace velmora::platform::keeper {
namespace {

// Fixed arrays with one slot per listed process, plus a bitmap with one bit per possible pid. At
// most kCapacity processes are recorded per scan; later ones are skipped.
struct ProcTable {
  static constexpr std::size_t kCapacity = 1 << 16;
  static constexpr std::size_t kPidBits = std::size_t{1} << 22;  // highest pid_max
  std::int32_t pid[kCapacity];
  std::int32_t ppid[kCapacity];
  char state[kCapacity];
  bool member[kCapacity];
  std::size_t size;
  // Bit pid % 8 of byte pid / 8. All bits are zero between scans.
  std::uint8_t marked[kPidBits / 8];
};

// Set by reserve_tree_table and null before it; every scan writes through it.
ProcTable* g_table = nullptr;

// Parses "<pid> (<comm>) <state> <ppid> ..." of /proc/<pid>/stat; the
// command name may hold spaces and parentheses, so the last ')' ends it.
// Read into a stack buffer rather than through read_proc_file, which
// allocates: the keeper may not.
bool read_stat(int proc_fd, std::int32_t pid, char* state, std::int32_t* ppid) {
  // path gets the decimal pid followed by "/stat" and its terminating NUL, relative to proc_fd;
  // for example, 1234 gives "1234/stat".
  char path[32];
  char digits[16];
  int n = 0;
  std::uint32_t value = static_cast<std::uint32_t>(pid);
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value);
  int at = 0;
  while (n) path[at++] = digits[--n];
  const char suffix[] = "/stat";
  for (char c : suffix) path[at++] = c;
  int fd = ::openat(proc_fd, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  ssize_t got = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (got <= 0) return false;
  ssize_t close_paren = -1;
  for (ssize_t i = 0; i < got; ++i)
    if (buf[i] == ')') close_paren = i;
  // For "1234 (a b) S 1000 ...", the last ')' is at index 9, so the state is at 11 and the ppid
  // digits start at 13, giving 1000. This check keeps both positions inside what was read.
  if (close_paren < 0 || close_paren + 4 >= got) return false;
  *state = buf[close_paren + 2];
  std::int32_t parent = 0;
  for (ssize_t i = close_paren + 4; i < got && buf[i] >= '0' && buf[i] <= '9'; ++i)
    parent = parent * 10 + (buf[i] - '0');
  *ppid = parent;
  return true;
}

bool is_marked(std::int32_t pid) {
  // Pids outside the bitmap are never marked, so their descendants are not found.
  if (pid <= 0 || static_cast<std::size_t>(pid) >= ProcTable::kPidBits) return false;
  return g_table->marked[pid / 8] & (1u << (pid % 8));
}

void set_mark(std::int32_t pid, bool on) {
  if (pid <= 0 || static_cast<std::size_t>(pid) >= ProcTable::kPidBits) return;
  if (on)
    g_table->marked[pid / 8] |= static_cast<std::uint8_t>(1u << (pid % 8));
  else
    g_table->marked[pid / 8] &= static_cast<std::uint8_t>(~(1u << (pid % 8)));
}

// Reads every process of the system and marks the keeper's descendants.
void scan_tree(pid_t self) {
  ProcTable& t = *g_table;
  t.size = 0;
  int proc_fd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc_fd < 0) return;
  alignas(8) char buf[16384];
  for (;;) {
    long n = ::syscall(SYS_getdents64, proc_fd, buf, sizeof buf);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      auto* entry = reinterpret_cast<struct dirent64*>(buf + off);
      off += entry->d_reclen;
      const char* name = entry->d_name;
      // A first character of 1 to 9 skips ".", ".." and other names that are not pids; the loop
      // below drops names with any other non-digit.
      if (name[0] < '1' || name[0] > '9') continue;
      std::int32_t pid = 0;
      bool numeric = true;
      for (const char* c = name; *c; ++c) {
        if (*c < '0' || *c > '9') {
          numeric = false;
          break;
        }
        pid = pid * 10 + (*c - '0');
      }
      // The keeper itself is left out of the table, so count_tree never counts it.
      if (!numeric || pid == self || t.size >= ProcTable::kCapacity) continue;
      char state;
      std::int32_t ppid;
      if (!read_stat(proc_fd, pid, &state, &ppid)) continue;
      t.pid[t.size] = pid;
      t.ppid[t.size] = ppid;
      t.state[t.size] = state;
      t.member[t.size] = false;
      ++t.size;
    }
  }
  ::close(proc_fd);
  set_mark(self, true);
  // Passes repeat until one adds no member, so listing order does not matter. Example: keeper 100,
  // child 300 with ppid 100, grandchild 200 with ppid 300, listed as 200 then 300. Pass one takes
  // 300, pass two takes 200, and pass three changes nothing.
  for (bool changed = true; changed;) {
    changed = false;
    for (std::size_t i = 0; i < t.size; ++i) {
      if (!t.member[i] && is_marked(t.ppid[i])) {
        t.member[i] = true;
        set_mark(t.pid[i], true);
        changed = true;
      }
    }
  }
  // Clears every mark set above so the bitmap is all zero for the next scan; nothing else clears
  // the mapping.
  for (std::size_t i = 0; i < t.size; ++i)
    if (t.member[i]) set_mark(t.pid[i], false);
  set_mark(self, false);
}

}  // namespace

bool reserve_tree_table() {
  // An anonymous mapping starts zero-filled, so the bitmap starts clear.
  void* memory = ::mmap(nullptr, sizeof(ProcTable), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return false;
  g_table = static_cast<ProcTable*>(memory);
  return true;
}

bool has_children() {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  // WNOWAIT leaves an ended child to be reaped later. With WNOHANG the call returns 0 while any
  // child exists, ended or not, and fails when there is none.
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

void kill_tree(pid_t self) {
  if (!has_children()) return;
  scan_tree(self);
  int proc_fd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc_fd < 0) return;
  ProcTable& t = *g_table;
  for (std::size_t i = 0; i < t.size; ++i) {
    // Zombie ('Z') and dead ('X') entries are skipped.
    if (!t.member[i] || t.state[i] == 'Z' || t.state[i] == 'X') continue;
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, t.pid[i], 0));
    if (pidfd < 0) continue;
    char state;
    std::int32_t ppid;
    // Signals only when the parent read after pidfd_open matches the scan, or is the keeper, which
    // takes in processes re-parented to it.
    if (read_stat(proc_fd, t.pid[i], &state, &ppid) && (ppid == t.ppid[i] || ppid == self))
      ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
    ::close(pidfd);
  }
  ::close(proc_fd);
}

std::int64_t count_tree(pid_t self) {
  if (!has_children()) return 0;
  scan_tree(self);
  std::int64_t live = 0;
  for (std::size_t i = 0; i < g_table->size; ++i)
    if (g_table->member[i] && g_table->state[i] != 'Z' && g_table->state[i] != 'X') ++live;
  return live;
}

}  // namespace velmora::platform::keeper
