/*
 * Runs in a forked child before exec: it puts the standard streams in place, changes the working
 * directory, and marks other descriptors close-on-exec. Any failure's errno goes down the error
 * pipe, where read_exec_error reads it in the parent.
 */
#include "platform/job_keeper/child_exec_linux.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

extern char** environ;

namespace velmora::platform {
namespace {

// Hands errno to the parent waiting on `error_fd` and ends the child.
[[noreturn]] void report_exec_failure(int error_fd) {
  // Taken first, since the write itself may change errno.
  int error = errno;
  (void)!::write(error_fd, &error, sizeof error);
  ::_exit(127);
}

}  // namespace

void reset_signals() {
  for (int sig = 1; sig < NSIG; ++sig) {
    // These two cannot be caught, so sigaction would only refuse them.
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

[[noreturn]] void exec_child(const ExecPlan& plan, int in_fd, int out_fd, int err_fd, int error_fd) {
  if (in_fd >= 0) {
    // Copied above the standard slots first, so that a dup2 into 0, 1 or 2 cannot overwrite a
    // source still needed, such as out_fd already sitting at 0.
    int a = ::fcntl(in_fd, F_DUPFD_CLOEXEC, 10);
    int b = ::fcntl(out_fd, F_DUPFD_CLOEXEC, 10);
    int c = ::fcntl(err_fd, F_DUPFD_CLOEXEC, 10);
    if (a < 0 || b < 0 || c < 0 || ::dup2(a, 0) < 0 || ::dup2(b, 1) < 0 || ::dup2(c, 2) < 0) {
      report_exec_failure(error_fd);
    }
  }
  if (plan.cwd && ::chdir(plan.cwd) != 0) {
    report_exec_failure(error_fd);
  }
  // Nothing of ours may reach the program, whatever a library opened
  // without O_CLOEXEC (CLOSE_RANGE_CLOEXEC needs Linux 5.11).
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
    report_exec_failure(error_fd);
  }
  ::execve(plan.program, plan.argv, plan.envp ? plan.envp : environ);
  // Reached only when execve failed; error_fd, though marked close-on-exec, is still open to carry
  // errno.
  report_exec_failure(error_fd);
}

int read_exec_error(int fd) {
  int error = 0;
  for (;;) {
    ssize_t n = ::read(fd, &error, sizeof error);
    if (n < 0 && errno == EINTR) continue;
    // Only a full int counts as a reported errno; end of file, a short read or a read error all
    // give 0.
    return n == static_cast<ssize_t>(sizeof error) ? error : 0;
  }
}

}  // namespace velmora::platform
