#include "platform/job_keeper/job_watch_linux.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmora::platform {
namespace {

struct Watched {
  UniqueFd connection;
  long keeper_pid;
  std::shared_ptr<keeper::Roster> roster;
  std::shared_ptr<std::atomic<bool>> closed;
};

// The jobs being watched and the thread that watches them, one per
// process for its whole life. A forked child starts with none: the parent's
// thread does not run there.
struct Watch {
  std::mutex mutex;
  std::vector<Watched> added;
  UniqueFd wake;
};

std::atomic<Watch*> g_watch{nullptr};
std::mutex g_start_mutex;
std::once_flag g_atfork_once;

void write_line(const std::string& line) {
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(2, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void keeper_lost(const Watched& job) {
  const std::size_t ended = job.roster ? end_rostered_processes(*job.roster) : 0;
  write_line("job keeper " + std::to_string(job.keeper_pid) + " is gone: ended " + std::to_string(ended) +
             " processes of its job\n");
}

[[noreturn]] void run_watch(Watch* watch) {
  std::vector<Watched> watched;
  std::vector<pollfd> fds;
  for (;;) {
    {
      std::lock_guard lock(watch->mutex);
      for (auto& job : watch->added) watched.push_back(std::move(job));
      watch->added.clear();
    }
    fds.assign(1, pollfd{watch->wake.get(), POLLIN, 0});
    // No events asked: a hang-up is always reported, and the replies the
    // owner's requests read must not wake this thread.
    for (auto& job : watched) fds.push_back(pollfd{job.connection.get(), 0, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents & POLLIN) {
      std::uint64_t count;
      (void)!::read(watch->wake.get(), &count, sizeof count);
    }
    std::vector<Watched> still;
    for (std::size_t i = 0; i < watched.size(); ++i) {
      if (!(fds[i + 1].revents & (POLLHUP | POLLERR | POLLNVAL))) {
        still.push_back(std::move(watched[i]));
        continue;
      }
      if (!watched[i].closed->load()) keeper_lost(watched[i]);
    }
    watched = std::move(still);
  }
}

Watch* current_watch() {
  std::call_once(g_atfork_once, [] { ::pthread_atfork(nullptr, nullptr, [] { g_watch.store(nullptr); }); });
  if (Watch* watch = g_watch.load()) return watch;
  std::lock_guard lock(g_start_mutex);
  if (Watch* watch = g_watch.load()) return watch;
  auto* watch = new Watch;  // lives as long as the process
  watch->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::thread(run_watch, watch).detach();
  g_watch.store(watch);
  return watch;
}

}  // namespace

SharedRoster map_shared_roster() {
  UniqueFd memory(::memfd_create("job-roster", MFD_CLOEXEC));
  if (!memory || ::ftruncate(memory.get(), sizeof(keeper::Roster)) != 0) return {};
  void* mapped = ::mmap(nullptr, sizeof(keeper::Roster), PROT_READ | PROT_WRITE, MAP_SHARED, memory.get(), 0);
  if (mapped == MAP_FAILED) return {};
  ::madvise(mapped, sizeof(keeper::Roster), MADV_DONTFORK);
  auto* roster = static_cast<keeper::Roster*>(mapped);
  roster->count = 0;
  return {std::shared_ptr<keeper::Roster>(roster, [](keeper::Roster* r) { ::munmap(r, sizeof(keeper::Roster)); }),
          std::move(memory)};
}

void watch_keeper(UniqueFd connection, long keeper_pid, std::shared_ptr<keeper::Roster> roster,
                  std::shared_ptr<std::atomic<bool>> closed) {
  Watch* watch = current_watch();
  {
    std::lock_guard lock(watch->mutex);
    watch->added.push_back(Watched{std::move(connection), keeper_pid, std::move(roster), std::move(closed)});
  }
  const std::uint64_t one = 1;
  (void)!::write(watch->wake.get(), &one, sizeof one);
}

std::size_t end_rostered_processes(const keeper::Roster& roster) {
  struct Held {
    std::int32_t pid;
    UniqueFd pidfd;
  };
  std::vector<Held> held;
  // Held only when it is still the process the roster saw, and stopped at
  // once, so that it starts nothing more while its children are looked for.
  auto take = [&held](const keeper::RosterEntry& entry) {
    if (std::any_of(held.begin(), held.end(), [&](const Held& h) { return h.pid == entry.pid; })) return;
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, entry.pid, 0)));
    std::uint64_t start = 0;
    if (!pidfd || !keeper::read_start_time(entry.pid, &start) || start != entry.start_time) return;
    ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGSTOP, nullptr, 0);
    held.push_back(Held{entry.pid, std::move(pidfd)});
  };
  const std::size_t count = std::min<std::size_t>(roster.count, keeper::Roster::kCapacity);
  for (std::size_t i = 0; i < count; ++i) take(roster.entries[i]);
  // Those the roster has not seen yet: they are still in the keeper's
  // session unless they made their own, and then children of one above.
  if (roster.session > 0) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      keeper::RosterEntry entry{std::stoi(name), 0};
      std::int32_t session = 0;
      if (keeper::read_session_and_start(entry.pid, &session, &entry.start_time) && session == roster.session)
        take(entry);
    }
  }
  std::vector<keeper::RosterEntry> children(keeper::Roster::kCapacity);
  for (std::size_t i = 0; i < held.size(); ++i) {
    const std::size_t found = keeper::list_children(held[i].pid, children.data(), children.size());
    for (std::size_t c = 0; c < found; ++c) take(children[c]);
  }
  for (auto& h : held) ::syscall(SYS_pidfd_send_signal, h.pidfd.get(), SIGKILL, nullptr, 0);
  return held.size();
}

}  // namespace velmora::platform
