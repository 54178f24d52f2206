#pragma once
// This process's standard error kept in memory while a test runs, so that
// the test can wait for a line the program logs and then read all of it.
// Processes started meanwhile (the engine's helpers) write there too.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

#include "fixtures/wait.hpp"
#include "platform/basics/unique_fd.hpp"

namespace velmora::shell::testing {

class StderrTap {
 public:
  StderrTap() {
    std::fflush(stderr);
    if (!file_ || !saved_ || ::dup2(file_.get(), STDERR_FILENO) < 0)
      throw std::runtime_error("cannot tap standard error");
  }
  ~StderrTap() {
    std::fflush(stderr);
    ::dup2(saved_.get(), STDERR_FILENO);
  }
  StderrTap(const StderrTap&) = delete;
  StderrTap& operator=(const StderrTap&) = delete;

  // Everything written so far.
  std::string text() const {
    std::string out;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::pread(file_.get(), buffer, sizeof buffer, off_t(out.size()));
      if (n <= 0) return out;
      out.append(buffer, std::size_t(n));
    }
  }

  // Whether `piece` has been written, waiting for it as long as a test waits.
  bool wait_for(std::string_view piece) const {
    return velmora::testing::wait_until([&] { return text().find(piece) != std::string::npos; });
  }

 private:
  platform::UniqueFd file_{::memfd_create("stderr-tap", MFD_CLOEXEC)};
  platform::UniqueFd saved_{::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3)};
};

}  // namespace velmora::shell::testing
