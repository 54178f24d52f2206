#pragma once
// Runs a piece of a test in a forked child under a deadline, so that a hang
// (a FIFO opened for reading, say) fails the test instead of the whole run,
// and so that a child may change its own mount namespace.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace velmora::testing {

struct ChildOutcome {
  bool finished = false;  // exited on its own before the deadline
  int exit_code = -1;
};

// The body's return value becomes the child's exit code.
inline ChildOutcome run_in_child(const std::function<int()>& body, unsigned deadline_seconds) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(deadline_seconds);  // SIGALRM ends a child that hangs
    ::_exit(body());
  }
  ChildOutcome outcome;
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return outcome;
  outcome.finished = WIFEXITED(status);
  if (outcome.finished) outcome.exit_code = WEXITSTATUS(status);
  return outcome;
}

}  // namespace velmora::testing
