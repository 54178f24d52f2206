#pragma once
// How much memory a piece of work asks for: it runs in a child process of
// its own whose address space is capped, so that a runaway allocation fails
// there instead of weighing on the machine, and the child reports how far
// its address space grew above where it started (VmPeak, which counts
// memory taken even when it is never touched).

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>

#include "support/process_probe.hpp"

namespace velmora::test_support {

// A field of /proc/self/status in bytes ("VmSize", "VmPeak").
inline std::uint64_t status_bytes(const std::string& field) {
  const std::string text = read_proc_file("/proc/self/status");
  const auto at = text.find("\n" + field + ":");
  if (at == std::string::npos) return 0;
  return std::strtoull(text.c_str() + at + field.size() + 2, nullptr, 10) * 1024;
}

struct ChildRun {
  bool finished = false;        // the child ended normally and reported
  std::string text;             // what `work` returned
  std::uint64_t peak_rise = 0;  // bytes of address space above the start
};

// Runs `work` in a forked child whose address space may grow by at most
// `headroom` bytes.
inline ChildRun run_with_address_headroom(std::uint64_t headroom, const std::function<std::string()>& work) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t child = ::fork();
  if (child < 0) return {};
  if (child == 0) {
    ::close(fds[0]);
    const std::uint64_t start = status_bytes("VmSize");
    const rlimit cap{start + headroom, start + headroom};
    if (::setrlimit(RLIMIT_AS, &cap) != 0) ::_exit(3);
    const std::string text = work();
    const std::uint64_t peak = status_bytes("VmPeak");
    const std::string report = std::to_string(peak > start ? peak - start : 0) + "\n" + text;
    std::size_t sent = 0;
    while (sent < report.size()) {
      const ssize_t n = ::write(fds[1], report.data() + sent, report.size() - sent);
      if (n <= 0) ::_exit(4);
      sent += std::size_t(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string report;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, std::size_t(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ChildRun run;
  const auto line_end = report.find('\n');
  run.finished = WIFEXITED(status) && WEXITSTATUS(status) == 0 && line_end != std::string::npos;
  if (!run.finished) return run;
  run.peak_rise = std::strtoull(report.c_str(), nullptr, 10);
  run.text = report.substr(line_end + 1);
  return run;
}

}  // namespace velmora::test_support
