/*
 * Starts a program inside a job run by a separate keeper process and talks to that keeper over a
 * socket pair. spawn_in_job forks a short-lived middle process, which forks the keeper. The keeper
 * closes what it does not need, becomes a child subreaper, starts the job's main process, and
 * reports either started or a failure. Afterwards the owner sends one Message per request through
 * KeeperLink and reads exactly one reply. The keeper polls every 50 ms, reaps ended children,
 * answers status, kill, terminate and count requests, and kills the whole tree once the owner's
 * end closes. Child and Job share one KeeperLink.
 */
#include "platform/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <mutex>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>

#include "platform/os_error.hpp"

// The environment execve is given when a plan has none.
extern char** environ;

namespace velmora::platform {

namespace {

// One fixed-size record each way between owner and keeper. Every request
// gets exactly one reply, so the owner never has to sort messages.
enum class Kind : std::int32_t {
  started = 1,       // value: main pid, extra: keeper pid
  spawn_failed = 2,  // value: errno of the start
  job_failed = 3,    // value: errno of the keeper's own set-up
  query_status = 10,
  status = 11,  // value: 1 when the main process has ended, extra: wait status
  kill_main = 12,
  terminate = 13,
  count = 14,
  done = 15,    // value: errno, 0 on success
  counted = 16  // extra: number of live processes in the job
};

// Travels as one SOCK_SEQPACKET record, so each send or recv moves a whole Message or fails.
struct Message {
  Kind kind;
  std::int32_t value;
  std::int64_t extra;
};

constexpr const char* kKeeperGone = "the job's keeper process is gone";

// ---------------------------------------------------------------------------
// Keeper side. The keeper is forked from a process that may run many
// threads, so everything below uses raw system calls only: no allocation, no
// locks, no stdio.

struct ProcTable {
  // At most this many processes are recorded per scan; later ones are skipped.
  static constexpr std::size_t kCapacity = 1 << 16;
  static constexpr std::size_t kPidBits = std::size_t{1} << 22;  // highest pid_max
  std::int32_t pid[kCapacity];
  std::int32_t ppid[kCapacity];
  char state[kCapacity];
  bool member[kCapacity];
  std::size_t size;
  // One bit per pid below kPidBits, which is 2^22 bits in 512 KiB. All bits are zero between
  // scans.
  std::uint8_t marked[kPidBits / 8];
};

// Mapped in keeper_main before the job starts, so scans allocate nothing and the large table stays
// off the stack.
ProcTable* g_table = nullptr;
// g_self is the keeper's own pid, and g_main is the job's main process.
pid_t g_self = 0;
pid_t g_main = 0;
// Set by reap when the main process is reaped; query_status reports them.
bool g_main_done = false;
int g_main_status = 0;

void keeper_sleep_ms(long ms) {
  // For example, 2 ms gives {0, 2000000}. After EINTR, nanosleep leaves the remaining time in t,
  // so the loop sleeps only the rest.
  timespec t{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) == -1 && errno == EINTR) {
  }
}

bool send_message(int sock, Kind kind, std::int32_t value, std::int64_t extra) {
  Message message{kind, value, extra};
  for (;;) {
    // MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE, so a gone owner shows up as
    // false.
    ssize_t n = ::send(sock, &message, sizeof message, MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(sizeof message)) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

// Parses "<pid> (<comm>) <state> <ppid> ..." of /proc/<pid>/stat; the
// command name may hold spaces and parentheses, so the last ')' ends it.
bool read_stat(int proc_fd, std::int32_t pid, char* state, std::int32_t* ppid) {
  char path[32];
  char digits[16];
  int n = 0;
  // The digits come out least significant first and are copied back reversed; for example, 1234
  // becomes "1234/stat" with its NUL, relative to proc_fd.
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
  // starts at 13, giving 1000. The check keeps both positions inside what was read.
  if (close_paren < 0 || close_paren + 4 >= got) return false;
  *state = buf[close_paren + 2];
  std::int32_t parent = 0;
  for (ssize_t i = close_paren + 4; i < got && buf[i] >= '0' && buf[i] <= '9'; ++i)
    parent = parent * 10 + (buf[i] - '0');
  *ppid = parent;
  return true;
}

bool is_marked(std::int32_t pid) {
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
void scan_tree() {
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
      // A first character of 1 to 9 skips ".", ".." and other non-pid names; the loop below drops
      // names with any other non-digit.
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
      // The keeper itself is never recorded, so it is never killed or counted.
      if (!numeric || pid == g_self || t.size >= ProcTable::kCapacity) continue;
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
  set_mark(g_self, true);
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
  // Clears every mark set above, so the bitmap is all zero again for the next scan.
  for (std::size_t i = 0; i < t.size; ++i)
    if (t.member[i]) set_mark(t.pid[i], false);
  set_mark(g_self, false);
}

void reap() {
  int status = 0;
  for (;;) {
    // Reaps every ended child, including orphans re-parented to the keeper, so none stays a
    // zombie; only the main process's status is kept.
    pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid <= 0) return;
    if (pid == g_main) {
      g_main_done = true;
      g_main_status = status;
    }
  }
}

bool has_children() {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  // WNOWAIT reaps nothing. With WNOHANG the call returns 0 while any child exists, ended or not,
  // and fails when there is none.
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// SIGKILL to every live descendant. A pid is signalled through a pidfd whose
// parent is checked again after opening, so a pid that ended and was reused
// by an unrelated process in between is never hit.
void kill_tree() {
  if (!has_children()) return;
  scan_tree();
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
    // Signals only if the parent read after pidfd_open matches the scan, or is the keeper as
    // subreaper of an orphan.
    if (read_stat(proc_fd, t.pid[i], &state, &ppid) && (ppid == t.ppid[i] || ppid == g_self))
      ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
    ::close(pidfd);
  }
  ::close(proc_fd);
}

std::int64_t count_tree() {
  if (!has_children()) return 0;
  scan_tree();
  std::int64_t live = 0;
  for (std::size_t i = 0; i < g_table->size; ++i)
    if (g_table->member[i] && g_table->state[i] != 'Z' && g_table->state[i] != 'X') ++live;
  // Counts members that are not ended; the keeper itself is never among them.
  return live;
}

[[noreturn]] void keeper_shutdown() {
  // Rounds repeat until no child is left, with 2 ms between them, so a process forked during one
  // round is caught by the next. The keeper then exits with 0.
  for (;;) {
    kill_tree();
    reap();
    if (!has_children()) ::_exit(0);
    keeper_sleep_ms(2);
  }
}

// Closes every descriptor but those in `keep` (sorted ascending); false
// when the kernel refuses (close_range needs Linux 5.9).
bool close_all_but(const int* keep, int count) {
  // Example: keep {3, 5, 6, 9} closes 0–2, then 4, then 7–8, then everything from 10 up. The
  // entries must be distinct and ascending.
  unsigned next = 0;
  for (int i = 0; i < count; ++i) {
    unsigned fd = static_cast<unsigned>(keep[i]);
    if (fd > next && ::syscall(SYS_close_range, next, fd - 1, 0) != 0) return false;
    next = fd + 1;
  }
  return ::syscall(SYS_close_range, next, ~0u, 0) == 0;
}

void reset_signals() {
  // The owner's dispositions and the forking thread's signal mask carry over fork, and ignored
  // signals and the mask also survive exec, so all are reset to defaults here.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = SIG_DFL;
    ::sigaction(sig, &action, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

struct ExecPlan {
  const char* program;
  char* const* argv;
  char* const* envp;  // null: inherit
  const char* cwd;    // null: inherit
};

// In a fresh child: standard streams in place (when given), every other
// descriptor closed at exec, then exec. On failure the errno goes to
// `error_fd` and the child ends.
[[noreturn]] void exec_child(const ExecPlan& plan, int in_fd, int out_fd, int err_fd, int error_fd) {
  // A negative in_fd leaves the standard streams as they are; spawn_detached passes -1 for all
  // three.
  if (in_fd >= 0) {
    // The copies go to 10 or above first, so a dup2 onto 0–2 cannot overwrite a source sitting
    // there. For example, with out_fd at 0, dup2(in, 0) would otherwise replace it before it was
    // copied to 1.
    int a = ::fcntl(in_fd, F_DUPFD_CLOEXEC, 10);
    int b = ::fcntl(out_fd, F_DUPFD_CLOEXEC, 10);
    int c = ::fcntl(err_fd, F_DUPFD_CLOEXEC, 10);
    // dup2 clears close-on-exec on 0–2, so only those three cross the exec.
    if (a < 0 || b < 0 || c < 0 || ::dup2(a, 0) < 0 || ::dup2(b, 1) < 0 || ::dup2(c, 2) < 0) {
      int error = errno;
      (void)!::write(error_fd, &error, sizeof error);
      ::_exit(127);
    }
  }
  if (plan.cwd && ::chdir(plan.cwd) != 0) {
    int error = errno;
    (void)!::write(error_fd, &error, sizeof error);
    ::_exit(127);
  }
  // Nothing of ours may reach the program, whatever a library opened
  // without O_CLOEXEC (CLOSE_RANGE_CLOEXEC needs Linux 5.11).
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
    int error = errno;
    (void)!::write(error_fd, &error, sizeof error);
    ::_exit(127);
  }
  ::execve(plan.program, plan.argv, plan.envp ? plan.envp : environ);
  // execve returns only on failure.
  int error = errno;
  (void)!::write(error_fd, &error, sizeof error);
  ::_exit(127);
}

// Reads the errno that a failed exec_child wrote, or 0 when the exec
// succeeded (the descriptor closed at exec without a write).
int read_exec_error(int fd) {
  int error = 0;
  for (;;) {
    ssize_t n = ::read(fd, &error, sizeof error);
    if (n < 0 && errno == EINTR) continue;
    // End of stream or a short read gives 0; a full int is the errno.
    return n == static_cast<ssize_t>(sizeof error) ? error : 0;
  }
}

[[noreturn]] void keeper_main(int sock, int in_r, int out_w, int err_w, const ExecPlan& plan) {
  g_self = ::getpid();
  // Named for ps and top; otherwise it shows as a second copy of its owner.
  ::prctl(PR_SET_NAME, "job-keeper", 0, 0, 0);
  reset_signals();
  {
    // Only the connection and the child's three pipe ends stay, moved above
    // the standard slots first; everything else the owner had open goes,
    // its standard streams included (a slot there may hold anything, even
    // another job's connection). A keeper holding another job's connection
    // would keep that job alive.
    int* held[] = {&sock, &in_r, &out_w, &err_w};
    int keep[4];
    for (int i = 0; i < 4; ++i) {
      // F_DUPFD_CLOEXEC returns a new descriptor at 3 or above that is never one already open, so
      // close_all_but then closes the originals.
      keep[i] = ::fcntl(*held[i], F_DUPFD_CLOEXEC, 3);
      if (keep[i] < 0) {
        send_message(sock, Kind::job_failed, errno, 0);
        ::_exit(0);
      }
    }
    sock = keep[0];
    in_r = keep[1];
    out_w = keep[2];
    err_w = keep[3];
    // close_all_but needs the kept descriptors in ascending order.
    for (int i = 1; i < 4; ++i)  // insertion sort: no library calls here
      for (int j = i; j > 0 && keep[j - 1] > keep[j]; --j) {
        int tmp = keep[j];
        keep[j] = keep[j - 1];
        keep[j - 1] = tmp;
      }
    if (!close_all_but(keep, 4)) {
      send_message(sock, Kind::job_failed, errno, 0);
      ::_exit(0);
    }
    int null_fd = ::open("/dev/null", O_RDWR);  // lands on 0
    // With 0–2 all closed, /dev/null takes 0, and 1 and 2 become copies of it. If it lands
    // elsewhere, 1 and 2 stay closed.
    if (null_fd == 0) {
      ::dup2(0, 1);
      ::dup2(0, 2);
    }
  }
  void* memory = ::mmap(nullptr, sizeof(ProcTable), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // As subreaper, the keeper receives a descendant whose parent ended, instead of it going to
  // init, so the ppid walk still reaches it and reap collects it.
  if (memory == MAP_FAILED || ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
    send_message(sock, Kind::job_failed, errno, 0);
    ::_exit(0);
  }
  g_table = static_cast<ProcTable*>(memory);

  int error_pipe[2];
  // The pipe is close-on-exec, so a successful exec closes the write end and the read sees end of
  // stream.
  if (::pipe2(error_pipe, O_CLOEXEC) != 0) {
    send_message(sock, Kind::spawn_failed, errno, 0);
    ::_exit(0);
  }
  pid_t child = ::fork();
  if (child < 0) {
    send_message(sock, Kind::spawn_failed, errno, 0);
    ::_exit(0);
  }
  if (child == 0) {
    ::close(error_pipe[0]);
    ::close(sock);
    // Should the keeper itself be killed, the job's process goes with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    // If the keeper ended before PDEATHSIG was set, the parent is already another process, so the
    // child quits instead of running unwatched.
    if (::getppid() != g_self) ::_exit(127);
    exec_child(plan, in_r, out_w, err_w, error_pipe[1]);
  }
  // Set before the first reap, which matches on this pid.
  g_main = child;
  ::close(error_pipe[1]);
  ::close(in_r);
  ::close(out_w);
  ::close(err_w);
  // The keeper's own write end is already closed, so only the child's copy keeps this read waiting
  // until exec or failure.
  int exec_error = read_exec_error(error_pipe[0]);
  ::close(error_pipe[0]);
  if (exec_error != 0) {
    int status;
    // The failed child is reaped here, because the request loop that reaps never runs on this
    // path.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    send_message(sock, Kind::spawn_failed, exec_error, 0);
    ::_exit(0);
  }
  // value is the main pid and extra is the keeper pid. If the owner cannot be told, the job is
  // torn down.
  if (!send_message(sock, Kind::started, child, g_self)) keeper_shutdown();

  bool terminating = false;
  for (;;) {
    reap();
    // After terminate, every pass kills whatever has joined the tree since.
    if (terminating) kill_tree();
    pollfd p{sock, POLLIN, 0};
    // The 50 ms timeout keeps reaping and re-killing going even when no request comes.
    int ready = ::poll(&p, 1, 50);
    if (ready < 0 && errno != EINTR) keeper_shutdown();
    if (ready <= 0) continue;
    Message request;
    ssize_t n = ::recv(sock, &request, sizeof request, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof request)) keeper_shutdown();  // owner gone
    bool sent = true;
    switch (request.kind) {
      case Kind::query_status:
        reap();
        // value is 1 once the main process is reaped, and extra is its raw wait status.
        sent = send_message(sock, Kind::status, g_main_done ? 1 : 0, g_main_status);
        break;
      case Kind::kill_main: {
        reap();
        int result = 0;
        // Not yet reaped, so the pid cannot have been reused.
        if (!g_main_done && ::kill(g_main, SIGKILL) != 0 && errno != ESRCH) result = errno;
        sent = send_message(sock, Kind::done, result, 0);
        break;
      }
      case Kind::terminate:
        terminating = true;
        kill_tree();
        sent = send_message(sock, Kind::done, 0, 0);
        break;
      case Kind::count:
        reap();
        // When terminating, kills first so the count shows only what the kill did not reach.
        if (terminating) kill_tree();
        sent = send_message(sock, Kind::counted, 0, count_tree());
        break;
      default:
        // Unknown kinds still get exactly one reply, which keeps replies paired with requests.
        sent = send_message(sock, Kind::done, EINVAL, 0);
        break;
    }
    // A reply that cannot be sent means the owner is gone.
    if (!sent) keeper_shutdown();
  }
}

// ---------------------------------------------------------------------------
// Owner side.

struct CStrings {
  // Owns the strings; pointers holds their data plus a final null, the array form execve takes.
  // Built before fork, so the forked processes allocate nothing.
  std::vector<std::string> storage;
  std::vector<char*> pointers;
  explicit CStrings(std::vector<std::string> items) : storage(std::move(items)) {
    for (auto& item : storage) pointers.push_back(item.data());
    pointers.push_back(nullptr);
  }
  char* const* get() { return pointers.data(); }
};

void close_raw(int& fd) {
  if (fd >= 0) ::close(fd);
  // Sets -1 so that a later close_everything skips this slot.
  fd = -1;
}

ExitStatus decode_status(int status) {
  ExitStatus exit;
  // A status that is neither exited nor signalled sets neither field.
  if (WIFEXITED(status))
    exit.code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    exit.signal = WTERMSIG(status);
  return exit;
}

void wait_reaped(pid_t pid) {
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

// Shared by a Job and its Child. Callers hold mutex across each call so that requests from
// different threads cannot take each other's replies. exit caches the main status once it is
// known.
struct KeeperLink {
  std::mutex mutex;
  UniqueFd sock;
  long keeper_pid = 0;
  std::optional<ExitStatus> exit;

  // The caller must hold mutex. Any send or recv that does not move a whole record, including 0 at
  // end of stream, means the keeper is gone.
  Result<Message> call(Kind kind) {
    if (!sock) return fail(kKeeperGone);
    Message request{kind, 0, 0};
    for (;;) {
      ssize_t n = ::send(sock.get(), &request, sizeof request, MSG_NOSIGNAL);
      if (n == static_cast<ssize_t>(sizeof request)) break;
      if (n < 0 && errno == EINTR) continue;
      return fail(kKeeperGone);
    }
    Message reply;
    for (;;) {
      ssize_t n = ::recv(sock.get(), &reply, sizeof reply, 0);
      if (n == static_cast<ssize_t>(sizeof reply)) return reply;
      if (n < 0 && errno == EINTR) continue;
      return fail(kKeeperGone);
    }
  }

  void close() {
    std::lock_guard lock(mutex);
    // shutdown acts on the socket rather than on this descriptor, so the keeper sees end of stream
    // even while another process still holds a copy.
    if (sock) ::shutdown(sock.get(), SHUT_RDWR);
    sock.reset();
  }
};

struct JobAccess {
  // Stores the link, and for Child also the main pid, into private members.
  static void set(Job& job, std::shared_ptr<KeeperLink> link) { job.link_ = std::move(link); }
  static void set(Child& child, std::shared_ptr<KeeperLink> link, long pid) {
    child.link_ = std::move(link);
    child.pid_ = pid;
  }
};

Result<std::optional<ExitStatus>> Child::try_wait() const {
  if (!link_) return fail(kKeeperGone);
  std::lock_guard lock(link_->mutex);
  // Once the exit is known, it comes from the cache and the keeper is not asked again.
  if (link_->exit) return link_->exit;
  auto reply = TRY(link_->call(Kind::query_status));
  // A value of 0 means the main process is still running.
  if (reply.value == 0) return std::optional<ExitStatus>{};
  link_->exit = decode_status(static_cast<int>(reply.extra));
  return link_->exit;
}

Result<ExitStatus> Child::wait() const {
  for (;;) {
    auto state = TRY(try_wait());
    if (state) return *state;
    // Polls every 10 ms until the exit is known or the keeper is gone.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Result<void> Child::kill() const {
  if (!link_) return fail(kKeeperGone);
  std::lock_guard lock(link_->mutex);
  // After the exit is known, kill succeeds without a request.
  if (link_->exit) return ok();
  auto reply = TRY(link_->call(Kind::kill_main));
  if (reply.value != 0) return fail(os_error_text(reply.value));
  return ok();
}

Job::~Job() { close(); }

void Job::close() {
  // A Child keeps its share of the link, but with sock reset its next request fails with
  // kKeeperGone; a cached exit is still returned.
  if (link_) link_->close();
  link_.reset();
}

long Job::keeper_pid() const { return link_ ? link_->keeper_pid : 0; }

Result<void> Job::terminate() const {
  if (!link_) return fail(kKeeperGone);
  std::lock_guard lock(link_->mutex);
  // From now on the keeper kills new descendants on every pass until it ends.
  auto reply = TRY(link_->call(Kind::terminate));
  if (reply.value != 0) return fail(os_error_text(reply.value));
  return ok();
}

Result<std::size_t> Job::active_processes() const {
  if (!link_) return fail(kKeeperGone);
  std::lock_guard lock(link_->mutex);
  auto reply = TRY(link_->call(Kind::count));
  // extra carries the count of live processes, not including the keeper.
  return static_cast<std::size_t>(reply.extra);
}

std::expected<JobSpawn, SpawnFailure> spawn_in_job(const SpawnRequest& request) {
  using Stage = SpawnFailure::Stage;
  std::vector<std::string> argv{request.program};
  argv.insert(argv.end(), request.args.begin(), request.args.end());
  // The argument and environment arrays are built before any fork, so the keeper and its child
  // only read prepared pointers.
  CStrings args(std::move(argv));
  CStrings env(request.environment);
  ExecPlan plan{request.program.c_str(), args.get(), env.get(),
                request.working_dir.empty() ? nullptr : request.working_dir.c_str()};

  // -1 marks a slot that is not open, so close_everything can run at any stage.
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, sv[2] = {-1, -1};
  auto close_everything = [&] {
    for (int* fd : {&in[0], &in[1], &out[0], &out[1], &err[0], &err[1], &sv[0], &sv[1]})
      close_raw(*fd);
  };
  // Every end is close-on-exec, so no other program started by this process inherits one; the
  // keeper duplicates the ends it keeps.
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
    int error = errno;
    close_everything();
    return std::unexpected(SpawnFailure{Stage::job, os_error_text(error)});
  }
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    int error = errno;
    close_everything();
    return std::unexpected(SpawnFailure{Stage::process, os_error_text(error)});
  }
  pid_t middle = ::fork();
  if (middle < 0) {
    int error = errno;
    close_everything();
    return std::unexpected(SpawnFailure{Stage::job, os_error_text(error)});
  }
  if (middle == 0) {
    // A short-lived middle process, so that the keeper is nobody's child to
    // reap: it is re-parented once the middle ends.
    pid_t keeper = ::fork();
    // If the keeper cannot be forked, the middle process reports it on the keeper's end.
    if (keeper < 0) send_message(sv[1], Kind::job_failed, errno, 0);
    if (keeper == 0) keeper_main(sv[1], in[0], out[1], err[1], plan);
    ::_exit(0);
  }
  // The middle exits at once, so this wait is short, and the keeper is then re-parented away from
  // us.
  wait_reaped(middle);
  // Closing our copies of the keeper's ends means a keeper that dies silently gives end of stream
  // below instead of a wait forever.
  close_raw(sv[1]);
  close_raw(in[0]);
  close_raw(out[1]);
  close_raw(err[1]);
  auto link = std::make_shared<KeeperLink>();
  link->sock.reset(sv[0]);
  sv[0] = -1;
  Message first;
  ssize_t n;
  do {
    n = ::recv(link->sock.get(), &first, sizeof first, 0);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof first) || first.kind == Kind::job_failed) {
    // A short or empty read is reported as ECHILD; job_failed carries the keeper's errno.
    int error = n == static_cast<ssize_t>(sizeof first) ? first.value : ECHILD;
    close_everything();
    return std::unexpected(SpawnFailure{Stage::job, os_error_text(error)});
  }
  // spawn_failed means the job's main process could not start, so it is reported at
  // Stage::process.
  if (first.kind != Kind::started) {
    close_everything();
    return std::unexpected(SpawnFailure{Stage::process, os_error_text(first.value)});
  }
  link->keeper_pid = static_cast<long>(first.extra);
  JobSpawn spawned;
  // The Child gets the link and the main pid, and the Job shares the same link.
  JobAccess::set(spawned.child, link, first.value);
  JobAccess::set(spawned.job, std::move(link));
  // The owner keeps the stdin write end and the stdout and stderr read ends.
  spawned.pipes.stdin_write.reset(in[1]);
  spawned.pipes.stdout_read.reset(out[0]);
  spawned.pipes.stderr_read.reset(err[0]);
  return spawned;
}

// Starts a program through a middle process that exits at once, so the program is re-parented and
// the caller never reaps it. No keeper or pipes are involved.
Result<void> spawn_detached(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  CStrings cargs(std::move(argv));
  ExecPlan plan{program.c_str(), cargs.get(), nullptr, nullptr};
  int error_pipe[2];
  if (::pipe2(error_pipe, O_CLOEXEC) != 0) return fail(last_os_error_text());
  pid_t middle = ::fork();
  if (middle < 0) {
    int error = errno;
    ::close(error_pipe[0]);
    ::close(error_pipe[1]);
    return fail(os_error_text(error));
  }
  if (middle == 0) {
    ::close(error_pipe[0]);
    pid_t child = ::fork();
    if (child < 0) {
      // A fork failure is reported through the same pipe as an exec failure.
      int error = errno;
      (void)!::write(error_pipe[1], &error, sizeof error);
      ::_exit(0);
    }
    if (child == 0) {
      // Signals are reset here because this child is forked from the owner, not from a keeper.
      reset_signals();
      exec_child(plan, -1, -1, -1, error_pipe[1]);
    }
    ::_exit(0);
  }
  ::close(error_pipe[1]);
  wait_reaped(middle);
  // The middle has exited and closed its copy, so this blocks until the grandchild either execs
  // (end of stream, 0) or writes its errno.
  int error = read_exec_error(error_pipe[0]);
  ::close(error_pipe[0]);
  if (error != 0) return fail(os_error_text(error));
  return ok();
}

}  // namespace velmora::platform
