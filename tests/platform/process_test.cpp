#include "platform/processes/process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/files.hpp"
#include "fixtures/process_probe.hpp"
#include "platform/basics/host.hpp"
#include "platform/basics/pipe_io.hpp"

namespace velmora::platform {
namespace {

using namespace std::chrono_literals;
using velmora::testing::all_gone_within;
using velmora::testing::kPatience;
using velmora::testing::read_lines_until;
using velmora::testing::to_pids;
using velmora::testing::wait_until;
const auto alive = velmora::testing::process_alive;

std::string read_all(const UniqueFd& fd) {
  std::string text;
  char buf[4096];
  for (;;) {
    auto n = read_some(fd, buf);
    if (!n || *n == 0) return text;
    text.append(buf, *n);
  }
}

SpawnRequest shell(const std::string& script, std::vector<std::string> env = {"PATH=/usr/bin:/bin"}) {
  return SpawnRequest{"/bin/sh", {"-c", script}, "", std::move(env)};
}

// The parent of `pid`, from /proc.
long parent_of(long pid) {
  const std::string stat = velmora::testing::read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  const auto paren = stat.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream fields(stat.substr(paren + 2));
  std::string state;
  long parent = 0;
  fields >> state >> parent;
  return parent;
}

// Starts three grandchildren that leave in different ways (own session,
// orphaned by a double fork, plain background), prints their pids, then
// becomes a long sleep itself.
const char* kDetachingTree =
    "setsid sleep 100 & echo $!\n"
    "( sleep 100 & echo $! )\n"
    "sleep 100 & echo $!\n"
    "echo done\n"
    "exec sleep 100\n";

// The owner's side in a forked process: starts a job running kDetachingTree,
// writes the grandchildren's, the job process's and the keeper's pids to
// `report` (then "done"), and waits to be ended.
[[noreturn]] void own_detaching_job(int report) {
  auto spawned = spawn_in_job(shell(kDetachingTree));
  if (!spawned) ::_exit(3);
  auto lines = read_lines_until(spawned->pipes.stdout_read, "done");
  // Asked once the tree has grown, the keeper has every process of it on
  // its roster.
  if (!spawned->job.active_processes()) ::_exit(4);
  std::string text;
  for (auto& line : lines) text += line + "\n";
  text += std::to_string(spawned->child.pid()) + "\n" + std::to_string(spawned->job.keeper_pid()) + "\ndone\n";
  UniqueFd out(report);
  (void)write_all(out, text);
  for (;;) ::pause();
}

TEST(SpawnInJob, ExactEnvironmentArgumentsWorkingFolderAndThreePipes) {
  auto dir = std::filesystem::temp_directory_path();
  SpawnRequest request{"/bin/sh",
                       {"-c",
                        "env | sort; pwd; echo \"[$0][$1]\"; read line; echo \"got $line\"; "
                        "echo to-stderr >&2; exit 7",
                        "first arg", "second"},
                       dir.string(),
                       {"ZED=last", "ALPHA=1", "EMPTY="}};
  auto spawned = spawn_in_job(request);
  ASSERT_TRUE(spawned) << spawned.error().text;
  ASSERT_TRUE(write_all(spawned->pipes.stdin_write, "hello\n"));
  spawned->pipes.stdin_write.reset();
  std::string out = read_all(spawned->pipes.stdout_read);
  std::string err = read_all(spawned->pipes.stderr_read);
  // dash adds PWD to what it exports; nothing of ours beyond the request.
  EXPECT_EQ(out, "ALPHA=1\nEMPTY=\nPWD=" + dir.string() + "\nZED=last\n" + dir.string() +
                     "\n[first arg][second]\ngot hello\n");
  EXPECT_EQ(err, "to-stderr\n");
  auto status = spawned->child.wait();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->code, 7);
  EXPECT_EQ(status->signal, 0);
}

TEST(SpawnInJob, ChildHoldsNoDescriptorButItsThreeStreams) {
  // A descriptor opened without O_CLOEXEC, as a library might: it must not
  // reach the child either.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  auto spawned = spawn_in_job(SpawnRequest{"/bin/sleep", {"30"}, "", {}});
  ::close(leaky);
  ASSERT_TRUE(spawned) << spawned.error().text;
  // The program itself may hold a file for a moment while it starts (the C
  // library reads its locale files), so look until it settles: a descriptor
  // inherited from us would stay for good.
  const std::set<std::string> streams{"0", "1", "2"};
  std::set<std::string> fds;
  wait_until([&] {
    fds.clear();
    for (auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(spawned->child.pid()) + "/fd"))
      fds.insert(entry.path().filename().string());
    return fds == streams;
  });
  EXPECT_EQ(fds, streams);

  // The keeper holds its connection and /dev/null in the standard slots,
  // nothing of its owner's.
  std::multiset<std::string> keeper_fds;
  for (auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(spawned->job.keeper_pid()) + "/fd")) {
    auto target = std::filesystem::read_symlink(entry.path()).string();
    keeper_fds.insert(target.starts_with("socket:") ? "socket" : target);
  }
  EXPECT_EQ(keeper_fds, (std::multiset<std::string>{"/dev/null", "/dev/null", "/dev/null", "socket"}));
}

TEST(SpawnInJob, StartFailuresNameTheProcessStage) {
  struct Case {
    SpawnRequest request;
    std::string text;
  } cases[] = {
      {{"/nonexistent/program", {}, "", {}}, "No such file or directory (os error 2)"},
      {{"/bin/sh", {}, "/nonexistent/folder", {}}, "No such file or directory (os error 2)"},
      {{"/tmp", {}, "", {}}, "Permission denied (os error 13)"},
  };
  for (auto& c : cases) {
    auto spawned = spawn_in_job(c.request);
    ASSERT_FALSE(spawned) << c.request.program;
    EXPECT_EQ(spawned.error().stage, SpawnFailure::Stage::process);
    EXPECT_EQ(spawned.error().text, c.text);
  }
}

TEST(SpawnInJob, ExitStatusTellsCodeFromSignal) {
  auto running = spawn_in_job(shell("exec sleep 30"));
  ASSERT_TRUE(running);
  auto before = running->child.try_wait();
  ASSERT_TRUE(before);
  EXPECT_FALSE(before->has_value());
  ASSERT_TRUE(running->child.kill());
  auto status = running->child.wait();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->code.has_value());
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_TRUE(running->child.kill()) << "an ended process counts as killed";
}

TEST(Job, TerminateKillsEveryDescendantAndReportsEmpty) {
  auto spawned = spawn_in_job(shell(kDetachingTree));
  ASSERT_TRUE(spawned);
  auto pids = to_pids(read_lines_until(spawned->pipes.stdout_read, "done"));
  ASSERT_EQ(pids.size(), 3u);
  // The orphan of the double fork went to the keeper, not to init.
  EXPECT_TRUE(wait_until([&] { return parent_of(pids[1]) == spawned->job.keeper_pid(); }))
      << "parent " << parent_of(pids[1]);
  pids.push_back(spawned->child.pid());
  auto count = spawned->job.active_processes();
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(*count, 4u);

  ASSERT_TRUE(spawned->job.terminate());
  std::size_t left = 1;
  EXPECT_TRUE(wait_until([&] {
    left = spawned->job.active_processes().value_or(99);
    return left == 0;
  })) << left
      << " left";
  EXPECT_TRUE(all_gone_within(pids, kPatience));
  auto status = spawned->child.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
  // The job stays usable and empty.
  EXPECT_EQ(spawned->job.active_processes().value_or(99), 0u);
}

TEST(Job, ClosingTheJobKillsEveryDescendant) {
  auto spawned = spawn_in_job(shell(kDetachingTree));
  ASSERT_TRUE(spawned);
  auto pids = to_pids(read_lines_until(spawned->pipes.stdout_read, "done"));
  pids.push_back(spawned->child.pid());
  pids.push_back(spawned->job.keeper_pid());
  std::ifstream comm("/proc/" + std::to_string(spawned->job.keeper_pid()) + "/comm");
  std::string name;
  std::getline(comm, name);
  EXPECT_EQ(name, "job-keeper");
  spawned->job.close();
  EXPECT_TRUE(all_gone_within(pids, kPatience));
  EXPECT_FALSE(spawned->child.try_wait()) << "the child is unreachable once its job is closed";
}

TEST(Job, KeeperAndWardenRunTheKeeperProgramNotACopyOfTheOwner) {
  // A copy of the owner would keep every library the owner loaded for as
  // long as the job runs.
  auto spawned = spawn_in_job(shell("exec sleep 30"));
  ASSERT_TRUE(spawned) << spawned.error().text;
  const auto own = std::filesystem::read_symlink("/proc/self/exe");
  const auto program = own.parent_path() / kJobKeeperPath;
  const long keeper = spawned->job.keeper_pid();
  for (long pid : {keeper, parent_of(keeper)}) {
    SCOPED_TRACE(pid);
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe"), program);
    const std::string maps = velmora::testing::read_proc_file("/proc/" + std::to_string(pid) + "/maps");
    EXPECT_EQ(maps.find(own.string()), std::string::npos) << maps;
    // A process list names the job's command on the job's process alone.
    const std::string command = velmora::testing::read_proc_file("/proc/" + std::to_string(pid) + "/cmdline");
    EXPECT_EQ(command.find("exec sleep 30"), std::string::npos) << command;
  }
}

TEST(Job, ClosingOneJobLeavesAnotherAlone) {
  // Each keeper must hold no descriptor of another job: a keeper holding the
  // first job's connection would keep that job alive after it was closed.
  auto first = spawn_in_job(shell("exec sleep 30"));
  auto second = spawn_in_job(shell("exec sleep 30"));
  auto third = spawn_in_job(shell("exec sleep 30"));
  ASSERT_TRUE(first && second && third);
  second->job.close();
  EXPECT_TRUE(all_gone_within({second->child.pid(), second->job.keeper_pid()}, kPatience));
  first->job.close();
  EXPECT_TRUE(all_gone_within({first->child.pid(), first->job.keeper_pid()}, kPatience));
  EXPECT_TRUE(alive(third->child.pid()));
  EXPECT_EQ(third->job.active_processes().value_or(0), 1u);
}

TEST(Job, JobsStartedFromManyThreadsAtOnceEachEndInOrder) {
  // A descriptor of one job that stayed with another job's keeper or child
  // would keep a pipe open: `cat` would then never see the end of its input.
  std::vector<std::thread> threads;
  std::vector<std::string> outcomes(8);
  for (std::size_t i = 0; i < outcomes.size(); ++i)
    threads.emplace_back([&, i] {
      auto spawned = spawn_in_job(SpawnRequest{"/bin/cat", {}, "", {}});
      if (!spawned) {
        outcomes[i] = spawned.error().text;
        return;
      }
      std::string line = "job " + std::to_string(i) + "\n";
      (void)write_all(spawned->pipes.stdin_write, line);
      spawned->pipes.stdin_write.reset();
      std::string echoed = read_all(spawned->pipes.stdout_read);
      auto status = spawned->child.wait();
      outcomes[i] = echoed == line && status && status->code == 0 ? "ok" : "failed: " + echoed;
    });
  for (auto& thread : threads) thread.join();
  for (auto& outcome : outcomes) EXPECT_EQ(outcome, "ok");
}

TEST(Job, AssigningOverAJobClosesIt) {
  auto first = spawn_in_job(shell("exec sleep 30"));
  auto second = spawn_in_job(shell("exec sleep 30"));
  ASSERT_TRUE(first && second);
  Child first_child = first->child;  // shares the job's connection
  first->job = std::move(second->job);
  EXPECT_TRUE(all_gone_within({first_child.pid()}, kPatience));
  EXPECT_TRUE(alive(second->child.pid()));
}

TEST(Job, OutlivesTheThreadThatStartedIt) {
  std::optional<JobSpawn> spawned;
  std::thread([&] {
    auto result = spawn_in_job(shell("exec sleep 30"));
    if (result) spawned = std::move(*result);
  }).join();
  ASSERT_TRUE(spawned);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(alive(spawned->child.pid()));
  auto state = spawned->child.try_wait();
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->has_value());
}

TEST(Job, OwnerKilledWithSigkillTakesTheWholeJobAlong) {
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  pid_t owner = ::fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    ::close(report[0]);
    own_detaching_job(report[1]);
  }
  ::close(report[1]);
  UniqueFd in(report[0]);
  auto pids = to_pids(read_lines_until(in, "done"));
  ASSERT_EQ(pids.size(), 5u);
  for (long pid : pids) EXPECT_TRUE(alive(pid)) << pid;
  ASSERT_EQ(::kill(owner, SIGKILL), 0);
  int status;
  ASSERT_EQ(::waitpid(owner, &status, 0), owner);
  EXPECT_TRUE(all_gone_within(pids, kPatience));
}

// What may end a program started from a terminal, and whose death the job
// must survive long enough to take its whole tree along; or what may end the
// job's own keeper (the OOM killer, a stray kill), which the owner must
// notice at once, without asking its job anything.
struct OwnerEnd {
  const char* name;
  enum class Target { owner_group, owner, keeper, keeper_and_warden } target;
  int signal;
};

// The first line that arrives on `fd` within `limit`, or what came of it.
std::string first_line_within(const UniqueFd& fd, std::chrono::milliseconds limit) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd.get(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return line;
    char c;
    auto n = read_some(fd, std::span<char>(&c, 1));
    if (!n || *n == 0 || c == '\n') return line;
    line += c;
  }
}

TEST(Job, WhateverEndsTheOwnerOrItsKeeperTheTreeEndsToo) {
  const OwnerEnd cases[] = {
      {"Ctrl-C to the owner's process group", OwnerEnd::Target::owner_group, SIGINT},
      {"hang-up to the owner's process group", OwnerEnd::Target::owner_group, SIGHUP},
      {"SIGKILL of the owner", OwnerEnd::Target::owner, SIGKILL},
      {"SIGKILL of the keeper alone", OwnerEnd::Target::keeper, SIGKILL},
      {"SIGKILL of the keeper and its warden together", OwnerEnd::Target::keeper_and_warden, SIGKILL},
  };
  for (const auto& end : cases) {
    SCOPED_TRACE(end.name);
    int report[2], errors[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(errors, O_CLOEXEC), 0);
    pid_t owner = ::fork();
    ASSERT_GE(owner, 0);
    if (owner == 0) {
      // Like a program a shell started: the leader of its own process group,
      // the group a terminal signals as a whole.
      ::setpgid(0, 0);
      ::close(report[0]);
      ::close(errors[0]);
      ::dup2(errors[1], 2);
      own_detaching_job(report[1]);
    }
    ::close(report[1]);
    ::close(errors[1]);
    UniqueFd in(report[0]);
    UniqueFd owner_errors(errors[0]);
    auto pids = to_pids(read_lines_until(in, "done"));
    ASSERT_EQ(pids.size(), 5u);
    const long keeper_pid = pids.back();
    const long warden_pid = parent_of(keeper_pid);
    for (long pid : pids) EXPECT_TRUE(alive(pid)) << pid;
    EXPECT_TRUE(alive(warden_pid));

    int status;
    const bool keeper_killed =
        end.target == OwnerEnd::Target::keeper || end.target == OwnerEnd::Target::keeper_and_warden;
    if (keeper_killed) {
      if (end.target == OwnerEnd::Target::keeper_and_warden) {
        ASSERT_EQ(::kill(static_cast<pid_t>(warden_pid), end.signal), 0);
      }
      ASSERT_EQ(::kill(static_cast<pid_t>(keeper_pid), end.signal), 0);
      // The owner reports the loss by itself, unasked, and goes on running.
      const std::string line = first_line_within(owner_errors, kPatience);
      EXPECT_TRUE(line.starts_with("job keeper " + std::to_string(keeper_pid) + " is gone: ended ")) << line;
      EXPECT_TRUE(alive(owner));
    } else {
      ASSERT_EQ(::kill(end.target == OwnerEnd::Target::owner_group ? -owner : owner, end.signal), 0);
      ASSERT_EQ(::waitpid(owner, &status, 0), owner);
      ASSERT_TRUE(WIFSIGNALED(status));
      EXPECT_EQ(WTERMSIG(status), end.signal);
    }
    pids.push_back(warden_pid);
    EXPECT_TRUE(all_gone_within(pids, kPatience));
    for (long pid : pids)
      if (alive(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);  // leave nothing for the next case
    if (keeper_killed) {
      ::kill(owner, SIGKILL);
      ::waitpid(owner, &status, 0);
    }
  }
}

TEST(SpawnDetached, StartsAProgramOutsideAnyJobOrReportsWhyNot) {
  auto marker = std::filesystem::temp_directory_path() / ("velmora-detached-" + std::to_string(::getpid()));
  std::filesystem::remove(marker);
  ASSERT_TRUE(spawn_detached("/bin/sh", {"-c", "echo $0 > \"$1\"", "started", marker.string()}));
  // The file appears at the redirection, its line only with the echo.
  std::string text;
  EXPECT_TRUE(wait_until([&] {
    text = velmora::testing::read_text(marker);
    return text == "started\n";
  })) << text;
  std::filesystem::remove(marker);

  auto missing = spawn_detached("/nonexistent/setup", {"/P"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace velmora::platform
