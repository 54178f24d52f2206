#pragma once
// Child processes and the jobs that hold them.
//
// A job stands in for a kill-on-close job object. Each job is a small keeper
// process, a child subreaper: the job's process is started as the keeper's
// child, and every process it starts stays below the keeper however it
// detaches (its own session, a double fork: orphans are re-parented to the
// keeper, not to init). The keeper kills the whole tree when asked
// (`Job::terminate`), and on its own as soon as its connection to the owner
// closes: when the `Job` is dropped or the owning process dies, even by
// SIGKILL, because the kernel closes the owner's end then. The keeper runs
// in its own session, deaf to terminal signals, below a warden that kills
// whatever the keeper leaves should the keeper itself be killed.
//
// Warden and keeper run a small program of their own, found below the
// running executable's folder (kJobKeeperPath in platform/basics/host.hpp), rather
// than staying copies of their owner with all it has loaded.
//
// PR_SET_PDEATHSIG alone is not enough: it fires when the forking *thread*
// ends, and the shell starts backends from short-lived threads.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "platform/basics/unique_fd.hpp"

namespace velmora::platform {

// How a process ended: `code` for a normal exit, `signal` when a signal
// ended it (then `code` is empty).
struct ExitStatus {
  std::optional<int> code;
  int signal = 0;
};

struct SpawnRequest {
  std::string program;                   // executed as given, no PATH search
  std::vector<std::string> args;         // argv[1..]; argv[0] is `program`
  std::string working_dir;               // empty: the caller's
  std::vector<std::string> environment;  // exactly these "NAME=value" entries
};

// The parent's ends of the child's three standard streams.
struct ChildPipes {
  UniqueFd stdin_write;
  UniqueFd stdout_read;
  UniqueFd stderr_read;
};

struct KeeperLink;

// The job's process. Valid as long as its job's keeper runs.
class Child {
 public:
  Child() = default;
  long pid() const { return pid_; }
  // The exit status once the process has ended, none while it runs.
  Result<std::optional<ExitStatus>> try_wait() const;
  // Waits without a time limit.
  Result<ExitStatus> wait() const;
  // SIGKILL to this process only; a process that has already ended counts
  // as killed.
  Result<void> kill() const;

 private:
  friend struct JobAccess;
  std::shared_ptr<KeeperLink> link_;
  long pid_ = 0;
};

class Job {
 public:
  Job() = default;
  Job(Job&&) noexcept = default;
  // The job held before is closed, as when it is dropped.
  Job& operator=(Job&& other) noexcept {
    if (this != &other) {
      close();
      link_ = std::move(other.link_);
    }
    return *this;
  }
  ~Job();  // kill on close

  bool valid() const { return link_ != nullptr; }
  // Kills every process of the job, and keeps killing any that appear.
  Result<void> terminate() const;
  // The number of processes of the job that have not ended.
  Result<std::size_t> active_processes() const;
  // Closes the job: every process still in it is killed.
  void close();
  // The keeper's process id (for tests and diagnostics).
  long keeper_pid() const;

 private:
  friend struct JobAccess;
  std::shared_ptr<KeeperLink> link_;
};

struct JobSpawn {
  Job job;
  Child child;
  ChildPipes pipes;
};

// Why spawn_in_job failed: the job could not be made (nothing was started),
// or the program could not be started in it.
struct SpawnFailure {
  enum class Stage { job, process } stage;
  std::string text;  // the operating system's error text
};

// Finds and holds the keeper program for every job this process will start.
// Called first thing, before an update could replace the installation; a job
// started without it tries again then. Fails with why the keeper program
// cannot be used.
Result<void> hold_job_keeper();

// Starts `request` as the first process of a new job, with three new pipes
// as its standard streams and no other descriptor of ours.
std::expected<JobSpawn, SpawnFailure> spawn_in_job(const SpawnRequest& request);

// Starts a program that outlives us: not in a job, standard streams and
// working folder inherited, environment inherited, not waited for. Fails
// with the operating system's error text when the program cannot start.
Result<void> spawn_detached(const std::string& program, const std::vector<std::string>& args);

}  // namespace velmora::platform
