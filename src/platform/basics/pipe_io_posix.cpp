#include "platform/basics/pipe_io.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <ctime>

#include "platform/basics/os_error.hpp"

namespace velmora::platform {

Result<std::pair<UniqueFd, UniqueFd>> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(last_os_error_text());
  return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::expected<std::size_t, int> read_some(const UniqueFd& fd, std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EPIPE) return 0;
    return std::unexpected(errno);
  }
}

namespace {

// Blocks SIGPIPE on this thread for the scope; a SIGPIPE that the scope's
// writes raise is consumed before the old mask comes back, so it is never
// delivered to the process (whose default action would end it).
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &block, &old_);
  }
  ~SigpipeBlock() {
    if (raised_ && !was_pending_) {
      sigset_t wanted;
      sigemptyset(&wanted);
      sigaddset(&wanted, SIGPIPE);
      timespec zero{0, 0};
      while (sigtimedwait(&wanted, nullptr, &zero) == -1 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void raised() { raised_ = true; }

 private:
  sigset_t old_;
  bool was_pending_ = false;
  bool raised_ = false;
};

}  // namespace

std::expected<void, int> write_all(const UniqueFd& fd, std::string_view bytes) {
  SigpipeBlock block;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      if (error == EPIPE) block.raised();
      return std::unexpected(error);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace velmora::platform
