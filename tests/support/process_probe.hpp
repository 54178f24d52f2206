#pragma once
// Looking at processes from tests: is a pid still alive, do a set of pids
// end within a time limit, and reading the pid lines a helper reports.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/pipe_io.hpp"

namespace velmora::test_support {

// The whole of a /proc file, or nothing. A process that ends while its file
// is read makes read() fail with ESRCH, which a stream would throw on.
inline std::string read_proc_file(const std::filesystem::path& path) {
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// Alive means present and not a zombie.
inline bool process_alive(long pid) {
  const std::string text = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  auto paren = text.rfind(')');
  if (text.empty() || paren == std::string::npos || paren + 2 >= text.size()) return false;
  return text[paren + 2] != 'Z' && text[paren + 2] != 'X';
}

// Live processes whose command line or executable holds `text` (a script's
// path, an installation folder). A job's keeper and warden name no job in
// their command line; their executable is the installation's keeper program.
inline std::vector<long> processes_naming(const std::string& text) {
  std::vector<long> pids;
  for (auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = read_proc_file(entry.path() / "cmdline");
    std::error_code error;
    const std::string executable = std::filesystem::read_symlink(entry.path() / "exe", error).string();
    if ((cmdline.find(text) != std::string::npos || executable.find(text) != std::string::npos) &&
        process_alive(std::stol(name)))
      pids.push_back(std::stol(name));
  }
  return pids;
}

inline bool all_gone_within(const std::vector<long>& pids, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    bool any = false;
    for (long pid : pids) any = any || process_alive(pid);
    if (!any) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Reads lines until one equals `last` (or the input ends); returns the
// lines before it.
inline std::vector<std::string> read_lines_until(const platform::UniqueFd& fd, const std::string& last) {
  std::vector<std::string> lines;
  std::string pending;
  char c;
  for (;;) {
    auto n = platform::read_some(fd, std::span<char>(&c, 1));
    if (!n || *n == 0) return lines;
    if (c != '\n') {
      pending += c;
      continue;
    }
    if (pending == last) return lines;
    lines.push_back(pending);
    pending.clear();
  }
}

inline std::vector<long> to_pids(const std::vector<std::string>& lines) {
  std::vector<long> pids;
  for (auto& line : lines) pids.push_back(std::stol(line));
  return pids;
}

}  // namespace velmora::test_support
