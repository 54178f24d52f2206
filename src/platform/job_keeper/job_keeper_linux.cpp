#include "platform/job_keeper/job_keeper_linux.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <optional>

#include "platform/job_keeper/keeper_tree_linux.hpp"

// exec_keeper_program runs in a fork of an owner that may run many threads,
// and the rest in the keeper program, which links nothing it does not need:
// everything here uses raw system calls only, no allocation, no locks, no
// stdio.

namespace velmora::platform::keeper {
namespace {

pid_t g_self = 0;
pid_t g_main = 0;
Roster* g_roster = nullptr;
bool g_main_done = false;
int g_main_status = 0;

void keeper_sleep_ms(long ms) {
  timespec t{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) == -1 && errno == EINTR) {
  }
}

// Tells the owner why the job could not start, and ends the keeper.
[[noreturn]] void report_and_exit(int owner, Kind kind, int error) {
  send_message(owner, kind, error, 0);
  ::_exit(0);
}

void reap() {
  int status = 0;
  for (;;) {
    pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid <= 0) return;
    if (pid == g_main) {
      g_main_done = true;
      g_main_status = status;
    }
  }
}

[[noreturn]] void keeper_shutdown() {
  for (;;) {
    kill_tree(g_self);
    reap();
    if (!has_children()) ::_exit(0);
    keeper_sleep_ms(2);
  }
}

// What a terminal sends to the programs it started (Ctrl-C, Ctrl-\\,
// Ctrl-Z, hang-up, background reads and writes). The job must outlive the
// owner such a signal ends, to end the tree after it; the job's process
// gets the default actions back before its exec.
void ignore_terminal_signals() {
  for (int sig : {SIGINT, SIGHUP, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE}) ::signal(sig, SIG_IGN);
}

// ---- The steps of keeper_main, in order.

void take_own_name_and_signals() {
  g_self = ::getpid();
  // Named for ps and top; otherwise it shows as a second copy of its owner.
  ::prctl(PR_SET_NAME, "job-keeper", 0, 0, 0);
  reset_signals();
  ignore_terminal_signals();
}

// Closes every descriptor but those in `keep` (sorted ascending); false
// when the kernel refuses (close_range needs Linux 5.9).
bool close_all_but(const int* keep, int count) {
  unsigned next = 0;
  for (int i = 0; i < count; ++i) {
    unsigned fd = static_cast<unsigned>(keep[i]);
    if (fd > next && ::syscall(SYS_close_range, next, fd - 1, 0) != 0) return false;
    next = fd + 1;
  }
  return ::syscall(SYS_close_range, next, ~0u, 0) == 0;
}

void sort_ascending(int (&fds)[4]) {
  for (int i = 1; i < 4; ++i)  // insertion sort: no library calls here
    for (int j = i; j > 0 && fds[j - 1] > fds[j]; --j) {
      int tmp = fds[j];
      fds[j] = fds[j - 1];
      fds[j - 1] = tmp;
    }
}

// Only the connection and the child's three pipe ends stay, moved above the
// standard slots first; everything else the owner had open goes, its
// standard streams included (a slot there may hold anything, even another
// job's connection). A keeper holding another job's connection would keep
// that job alive. The standard streams then read and write /dev/null.
KeeperEnds keep_only_own_descriptors(KeeperEnds ends) {
  const int held[] = {ends.owner, ends.child_in, ends.child_out, ends.child_err};
  int keep[4];
  for (int i = 0; i < 4; ++i) {
    keep[i] = ::fcntl(held[i], F_DUPFD_CLOEXEC, 3);
    if (keep[i] < 0) report_and_exit(ends.owner, Kind::job_failed, errno);
  }
  const KeeperEnds moved{keep[0], keep[1], keep[2], keep[3], ends.roster};
  sort_ascending(keep);
  if (!close_all_but(keep, 4)) report_and_exit(moved.owner, Kind::job_failed, errno);
  int null_fd = ::open("/dev/null", O_RDWR);  // lands on 0
  if (null_fd == 0) {
    ::dup2(0, 1);
    ::dup2(0, 2);
  }
  return moved;
}

// Orphans below the keeper are re-parented to it, not to init, so none
// escapes the job however it detaches.
void become_subreaper(int owner) {
  if (!reserve_tree_table() || ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0)
    report_and_exit(owner, Kind::job_failed, errno);
}

// Forks and execs the job's process; returns its pid once the exec has
// succeeded, and otherwise reports spawn_failed and ends.
pid_t start_job_process(const KeeperEnds& ends, const ExecPlan& plan) {
  int error_pipe[2];
  if (::pipe2(error_pipe, O_CLOEXEC) != 0) report_and_exit(ends.owner, Kind::spawn_failed, errno);
  pid_t child = ::fork();
  if (child < 0) report_and_exit(ends.owner, Kind::spawn_failed, errno);
  if (child == 0) {
    ::close(error_pipe[0]);
    ::close(ends.owner);
    // Should the keeper itself be killed, the job's process goes with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (::getppid() != g_self) ::_exit(127);
    reset_signals();
    exec_child(plan, ends.child_in, ends.child_out, ends.child_err, error_pipe[1]);
  }
  g_main = child;
  ::close(error_pipe[1]);
  ::close(ends.child_in);
  ::close(ends.child_out);
  ::close(ends.child_err);
  int exec_error = read_exec_error(error_pipe[0]);
  ::close(error_pipe[0]);
  if (exec_error != 0) {
    int status;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    report_and_exit(ends.owner, Kind::spawn_failed, exec_error);
  }
  return child;
}

// The owner's next request, or nothing when none came within 50 ms. A closed
// or broken connection means the owner is gone: the job ends with it.
std::optional<Kind> next_request(int owner) {
  pollfd p{owner, POLLIN, 0};
  int ready = ::poll(&p, 1, 50);
  if (ready < 0 && errno != EINTR) keeper_shutdown();
  if (ready <= 0) return std::nullopt;
  Message request;
  ssize_t n = ::recv(owner, &request, sizeof request, 0);
  if (n < 0 && errno == EINTR) return std::nullopt;
  if (n != static_cast<ssize_t>(sizeof request)) keeper_shutdown();
  return request.kind;
}

// Answers one request; false when the reply could not be sent.
bool answer(int owner, Kind request, bool& terminating) {
  switch (request) {
    case Kind::query_status: reap(); return send_message(owner, Kind::status, g_main_done ? 1 : 0, g_main_status);
    case Kind::kill_main: {
      reap();
      int result = 0;
      // Not yet reaped, so the pid cannot have been reused.
      if (!g_main_done && ::kill(g_main, SIGKILL) != 0 && errno != ESRCH) result = errno;
      return send_message(owner, Kind::done, result, 0);
    }
    case Kind::terminate:
      terminating = true;
      kill_tree(g_self);
      return send_message(owner, Kind::done, 0, 0);
    case Kind::count:
      reap();
      if (terminating) kill_tree(g_self);
      return send_message(owner, Kind::counted, 0, count_tree(g_self));
    default: return send_message(owner, Kind::done, EINVAL, 0);
  }
}

// Reaps, keeps a terminated job empty, keeps the roster current, and
// answers the owner until the connection closes.
[[noreturn]] void serve_owner(int owner) {
  bool terminating = false;
  for (;;) {
    reap();
    if (terminating) kill_tree(g_self);
    // Before each request is answered too, so that what a reply reports
    // is on the roster.
    if (g_roster) record_tree(*g_roster, g_self);
    const std::optional<Kind> request = next_request(owner);
    if (request && g_roster) record_tree(*g_roster, g_self);
    if (request && !answer(owner, *request, terminating)) keeper_shutdown();
  }
}

// Reaps until the keeper `keeper` has ended, then kills every process left
// below the warden (the keeper's orphans come here: the warden is a
// subreaper too) until none is left, and ends.
[[noreturn]] void watch_keeper(pid_t keeper) {
  for (;;) {
    int status = 0;
    pid_t pid = ::waitpid(-1, &status, 0);
    if (pid == keeper || (pid < 0 && errno == ECHILD)) break;
  }
  for (;;) {
    kill_tree(g_self);
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    if (!has_children()) ::_exit(0);
    keeper_sleep_ms(2);
  }
}

}  // namespace

// Why a warden, rather than the owner adopting the tree of a dead keeper:
// the keeper can die alone (the OOM killer, a stray kill), and its orphans
// then go to the nearest subreaper above it. Making the owner that subreaper
// would hand it every orphan of the whole program, detached programs and
// toolkit helpers included, which it would have to reap without owning them
// (stealing exit statuses from other waiters) and could not tell from the
// job's. The warden's only children are the keeper and, once the keeper is
// gone, the job's orphans; so all it adopts is the job, and it kills all of
// it. It leaves the owner's session first, so no terminal signal meant for
// the owner reaches it or the keeper. The owner sees the keeper's death at
// once as its connection hanging up, and ends the job from the keeper's
// roster as well: should the warden die with the keeper, the job's orphans
// go to init, and only the owner is left to end them.
[[noreturn]] void warden_main(KeeperEnds ends, const ExecPlan& plan) {
  g_self = ::getpid();
  ::prctl(PR_SET_NAME, "job-warden", 0, 0, 0);
  reset_signals();
  ignore_terminal_signals();
  if (::setsid() < 0) report_and_exit(ends.owner, Kind::job_failed, errno);
  become_subreaper(ends.owner);
  const pid_t keeper = ::fork();
  if (keeper < 0) report_and_exit(ends.owner, Kind::job_failed, errno);
  if (keeper == 0) keeper_main(ends, plan);
  // The warden holds nothing: another job's connection kept here would keep
  // that job alive, and a copy of this one would hide the keeper's death
  // from the owner.
  if (::syscall(SYS_close_range, 0u, ~0u, 0) != 0) {
    for (int fd : {ends.owner, ends.child_in, ends.child_out, ends.child_err}) ::close(fd);
  }
  if (::open("/dev/null", O_RDWR) == 0) {
    ::dup2(0, 1);
    ::dup2(0, 2);
  }
  watch_keeper(keeper);
}

[[noreturn]] void exec_keeper_program(int program_fd, KeeperEnds ends, KeeperPapers papers, char* const* argv,
                                      char* const* envp) {
  // Everything moves above the slots first: a descriptor may already sit in
  // the slot another one is headed for.
  const int from[] = {program_fd,     ends.owner,    ends.child_in, ends.child_out,
                      ends.child_err, papers.roster, papers.plan};
  int moved[7];
  for (int i = 0; i < 7; ++i) {
    moved[i] = from[i] < 0 ? -1 : ::fcntl(from[i], F_DUPFD_CLOEXEC, kPlanSlot + 1);
    if (from[i] >= 0 && moved[i] < 0) report_and_exit(ends.owner, Kind::job_failed, errno);
  }
  const int owner = moved[1];
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) report_and_exit(owner, Kind::job_failed, errno);
  const int slots[] = {0, 1, 2, kOwnerSlot, kChildInSlot, kChildOutSlot, kChildErrSlot, kRosterSlot, kPlanSlot};
  const int sources[] = {null_fd, null_fd, null_fd, moved[1], moved[2], moved[3], moved[4], moved[5], moved[6]};
  for (int i = 0; i < 9; ++i) {
    // dup2 leaves the copy open across the exec (a descriptor already in
    // its slot is only marked so); an empty slot is closed, so nothing of
    // the owner's reaches the program through it.
    if (sources[i] < 0)
      ::close(slots[i]);
    else if (sources[i] == slots[i] ? ::fcntl(slots[i], F_SETFD, 0) < 0 : ::dup2(sources[i], slots[i]) < 0)
      report_and_exit(owner, Kind::job_failed, errno);
  }
  // Whatever else the owner had open, a library's descriptor opened without
  // O_CLOEXEC included, ends at the exec.
  if (::syscall(SYS_close_range, static_cast<unsigned>(kPlanSlot + 1), ~0u, CLOSE_RANGE_CLOEXEC) != 0)
    report_and_exit(owner, Kind::job_failed, errno);
  // The program held open since start, not a path: it is the release this
  // owner came with, whatever has been renamed since.
  ::syscall(SYS_execveat, moved[0], "", argv, envp, AT_EMPTY_PATH);
  report_and_exit(owner, Kind::job_failed, errno);
}

bool send_message(int sock, Kind kind, std::int32_t value, std::int64_t extra) {
  Message message{kind, value, extra};
  for (;;) {
    ssize_t n = ::send(sock, &message, sizeof message, MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(sizeof message)) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

[[noreturn]] void keeper_main(KeeperEnds ends, const ExecPlan& plan) {
  take_own_name_and_signals();
  ends = keep_only_own_descriptors(ends);
  become_subreaper(ends.owner);
  g_roster = ends.roster;
  const pid_t job_process = start_job_process(ends, plan);
  if (g_roster) record_tree(*g_roster, g_self);
  if (!send_message(ends.owner, Kind::started, job_process, g_self)) keeper_shutdown();
  serve_owner(ends.owner);
}

}  // namespace velmora::platform::keeper
