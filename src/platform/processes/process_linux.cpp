// The owner's side of jobs: starting a job's keeper and talking to it, and
// starting detached programs. The keeper itself is job_keeper_linux.cpp.

#include "platform/processes/process.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/basics/os_error.hpp"
#include "platform/files/files.hpp"
#include "platform/job_keeper/child_exec_linux.hpp"
#include "platform/job_keeper/job_keeper_linux.hpp"
#include "platform/job_keeper/job_watch_linux.hpp"
#include "platform/job_keeper/keeper_program_linux.hpp"

namespace velmora::platform {

namespace {

using keeper::Kind;
using keeper::Message;
using keeper::send_message;

// The single error text for a missing link, a closed socket or a reply of the wrong size.
constexpr const char* kKeeperGone = "the job's keeper process is gone";

// Owns the strings and a null-ended array of pointers into them, the form execve takes; storage is
// not resized after construction, so the pointers stay valid.
struct CStrings {
  std::vector<std::string> storage;
  std::vector<char*> pointers;
  explicit CStrings(std::vector<std::string> items) : storage(std::move(items)) {
    for (auto& item : storage) pointers.push_back(item.data());
    pointers.push_back(nullptr);
  }
  char* const* get() { return pointers.data(); }
};

// Marks the slot -1 after closing, so close_everything can run at any stage without closing a
// descriptor twice.
void close_raw(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A status that is neither an exit nor a signal death leaves code empty and signal 0.
ExitStatus decode_status(int status) {
  ExitStatus exit;
  if (WIFEXITED(status))
    exit.code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    exit.signal = WTERMSIG(status);
  return exit;
}

// What the job runs, for its keeper (see keeper::kPlanSlot).
Result<UniqueFd> write_plan(const SpawnRequest& request) {
  // The plan is folder, program, program again as argv[0], then each argument, each ended by a
  // NUL; dir "", program "/bin/a" and args {"x"} give "\0/bin/a\0/bin/a\0x\0", four NULs, matching
  // 3 + 1.
  std::string text = request.working_dir + '\0' + request.program + '\0' + request.program + '\0';
  for (const auto& arg : request.args) text += arg + '\0';
  // Each text ends at its first NUL: one inside a text would split it.
  const std::size_t texts = 3 + request.args.size();
  if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\0')) != texts)
    return fail("a job's program, folder or argument holds a NUL character");
  UniqueFd plan(::memfd_create("job-plan", MFD_CLOEXEC));
  if (!plan) return fail(last_os_error_text());
  if (auto written = write_file_bytes(plan, text); !written) return fail(written.error().text());
  return plan;
}

// Retries only on EINTR; any other error ends the wait.
void wait_reaped(pid_t pid) {
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

// Shared by a Job and its Child. The mutex keeps each request paired with its own reply on the
// socket, and exit caches the status once reported.
struct KeeperLink {
  std::mutex mutex;
  UniqueFd sock;
  long keeper_pid = 0;
  std::optional<ExitStatus> exit;
  // Set before the owner closes the connection itself: the keeper's
  // watch then takes the hang-up as no loss.
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);

  // The caller holds mutex. The socket is SOCK_SEQPACKET, so one recv gives one whole message; a
  // short read or 0 (keeper closed) counts as the keeper being gone.
  Result<Message> call(Kind kind) {
    if (!sock) return fail(kKeeperGone);
    if (!send_message(sock.get(), kind, 0, 0)) return fail(kKeeperGone);
    Message reply;
    for (;;) {
      ssize_t n = ::recv(sock.get(), &reply, sizeof reply, 0);
      if (n == static_cast<ssize_t>(sizeof reply)) return reply;
      if (n < 0 && errno == EINTR) continue;
      return fail(kKeeperGone);
    }
  }

  // shutdown acts on the socket itself, so the keeper sees the hang-up although the watch still
  // holds a duplicate descriptor.
  void close() {
    std::lock_guard lock(mutex);
    closed->store(true);
    if (sock) ::shutdown(sock.get(), SHUT_RDWR);
    sock.reset();
  }
};

struct JobAccess {
  static void set(Job& job, std::shared_ptr<KeeperLink> link) { job.link_ = std::move(link); }
  static void set(Child& child, std::shared_ptr<KeeperLink> link, long pid) {
    child.link_ = std::move(link);
    child.pid_ = pid;
  }
};

// Once an exit is cached, the keeper is not asked again. A reply value of 0 means still running;
// otherwise extra carries the wait status.
Result<std::optional<ExitStatus>> Child::try_wait() const {
  if (!link_) return fail(kKeeperGone);
  std::lock_guard lock(link_->mutex);
  if (link_->exit) return link_->exit;
  auto reply = TRY(link_->call(Kind::query_status));
  if (reply.value == 0) return std::optional<ExitStatus>{};
  link_->exit = decode_status(static_cast<int>(reply.extra));
  return link_->exit;
}

// The lock is taken only inside each try_wait, so kill and terminate can run between the 10 ms
// polls.
Result<ExitStatus> Child::wait() const {
  for (;;) {
    auto state = TRY(try_wait());
    if (state) return *state;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A cached exit answers without a request; a nonzero reply value is an errno.
Result<void> Child::kill() const {
  if (!link_) return fail(kKeeperGone);
  std::lock_guard lock(link_->mutex);
  if (link_->exit) return ok();
  auto reply = TRY(link_->call(Kind::kill_main));
  if (reply.value != 0) return fail(os_error_text(reply.value));
  return ok();
}

Job::~Job() { close(); }

// A Child shares this link; after close its calls fail with kKeeperGone because the socket is
// reset.
void Job::close() {
  if (link_) link_->close();
  link_.reset();
}

long Job::keeper_pid() const { return link_ ? link_->keeper_pid : 0; }

Result<void> Job::terminate() const {
  if (!link_) return fail(kKeeperGone);
  std::lock_guard lock(link_->mutex);
  auto reply = TRY(link_->call(Kind::terminate));
  if (reply.value != 0) return fail(os_error_text(reply.value));
  return ok();
}

Result<std::size_t> Job::active_processes() const {
  if (!link_) return fail(kKeeperGone);
  std::lock_guard lock(link_->mutex);
  auto reply = TRY(link_->call(Kind::count));
  // The keeper returns the count in extra.
  return static_cast<std::size_t>(reply.extra);
}

Result<void> hold_job_keeper() {
  TRY(keeper::held_keeper_program());
  return ok();
}

// Order: keeper program, roster, plan, then socket and pipes, a middle fork, and the keeper's
// first message: started (value is the child's pid, extra the keeper's) or a failure.
std::expected<JobSpawn, SpawnFailure> spawn_in_job(const SpawnRequest& request) {
  using Stage = SpawnFailure::Stage;
  auto program = keeper::held_keeper_program();
  if (!program) return std::unexpected(SpawnFailure{Stage::job, program.error()});
  // Without a roster the job still works; only a keeper killed together
  // with its warden could then leave orphans behind.
  SharedRoster roster = map_shared_roster();
  auto plan = write_plan(request);
  if (!plan) return std::unexpected(SpawnFailure{Stage::job, plan.error()});
  CStrings args({"job-warden", keeper::kProgramProtocol, roster.roster ? keeper::kWithRoster : keeper::kWithoutRoster});
  CStrings env(request.environment);

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, sv[2] = {-1, -1};
  auto close_everything = [&] {
    for (int* fd : {&in[0], &in[1], &out[0], &out[1], &err[0], &err[1], &sv[0], &sv[1]}) close_raw(*fd);
  };
  // Socket, fork and keeper failures are Stage::job; pipe failures and a refused program are
  // Stage::process.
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
    // A short-lived middle process, so that the keeper's warden is nobody's
    // child to reap: it is re-parented once the middle ends.
    pid_t warden = ::fork();
    // The warden's fork error reaches the owner as job_failed on the socket.
    if (warden < 0) send_message(sv[1], Kind::job_failed, errno, 0);
    if (warden == 0)
      keeper::exec_keeper_program(*program, {sv[1], in[0], out[1], err[1]}, {roster.memory.get(), plan->get()},
                                  args.get(), env.get());
    ::_exit(0);
  }
  // The owner closes the child's ends: with sv[1] closed, a keeper that never writes gives recv 0
  // and ECHILD below.
  wait_reaped(middle);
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
    int error = n == static_cast<ssize_t>(sizeof first) ? first.value : ECHILD;
    close_everything();
    return std::unexpected(SpawnFailure{Stage::job, os_error_text(error)});
  }
  // Any reply other than started means the program itself could not be started; value holds the
  // errno.
  if (first.kind != Kind::started) {
    close_everything();
    return std::unexpected(SpawnFailure{Stage::process, os_error_text(first.value)});
  }
  link->keeper_pid = static_cast<long>(first.extra);
  // Only the keeper needed roster.memory; the roster itself moves to the watch.
  roster.memory.reset();
  // The duplicate is at least 3 and close-on-exec; if it fails, no watch runs and the job still
  // works.
  if (int watched = ::fcntl(link->sock.get(), F_DUPFD_CLOEXEC, 3); watched >= 0)
    watch_keeper(UniqueFd(watched), link->keeper_pid, std::move(roster.roster), link->closed);
  JobSpawn spawned;
  JobAccess::set(spawned.child, link, first.value);
  JobAccess::set(spawned.job, std::move(link));
  spawned.pipes.stdin_write.reset(in[1]);
  spawned.pipes.stdout_read.reset(out[0]);
  spawned.pipes.stderr_read.reset(err[0]);
  return spawned;
}

// Forks twice so the program is re-parented and nobody waits for it. The error pipe's write end is
// close-on-exec, so a successful exec leaves the pipe with no writer.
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
    // The middle's fork error goes down the pipe; read_exec_error then gives it as nonzero.
    if (child < 0) {
      int error = errno;
      (void)!::write(error_pipe[1], &error, sizeof error);
      ::_exit(0);
    }
    if (child == 0) {
      reset_signals();
      exec_child(plan, -1, -1, -1, error_pipe[1]);
    }
    ::_exit(0);
  }
  ::close(error_pipe[1]);
  // Only the middle is reaped; the program itself is never waited for.
  wait_reaped(middle);
  int error = read_exec_error(error_pipe[0]);
  ::close(error_pipe[0]);
  if (error != 0) return fail(os_error_text(error));
  return ok();
}

}  // namespace velmora::platform
