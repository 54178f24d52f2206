#pragma once
// Starting a program in a freshly forked child, shared by the job keeper and
// by detached starts. Everything here runs between fork and exec in a copy
// of a process that may run many threads: raw system calls only, no
// allocation, no locks.

namespace velmora::platform {

struct ExecPlan {
  const char* program;
  char* const* argv;
  char* const* envp;  // null: inherit
  const char* cwd;    // null: inherit
};

// Every signal back to its default action, and none blocked.
void reset_signals();

// In a fresh child: standard streams in place (when given), every other
// descriptor closed at exec, then exec. On failure the errno goes to
// `error_fd` and the child ends.
[[noreturn]] void exec_child(const ExecPlan& plan, int in_fd, int out_fd, int err_fd, int error_fd);

// Reads the errno that a failed exec_child wrote, or 0 when the exec
// succeeded (the descriptor closed at exec without a write).
int read_exec_error(int fd);

}  // namespace velmora::platform
