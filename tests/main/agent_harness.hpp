#pragma once
// The real executable as the whole-program tests drive it: a child process
// with an environment of its own and its standard error in a file, an Xvfb
// display of its own, and waits for what the program reports.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fixtures/files.hpp"
#include "fixtures/wait.hpp"

extern char** environ;

namespace velmora::test_agent {

namespace fs = std::filesystem;

using velmora::testing::read_text;
using velmora::testing::wait_until;

inline std::string run_capture(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

inline std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// Name → digest of the files that make an installation's state: what a crash
// test compares between a run and the reference runs, kept on disk between
// test processes as "digest name" lines.
using DigestState = std::map<std::string, std::string>;

inline std::string write_state(const DigestState& state) {
  std::string text;
  for (auto& [name, digest] : state) text += digest + " " + name + "\n";
  return text;
}

inline DigestState read_state(const std::string& text) {
  DigestState state;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (auto space = line.find(' '); space != std::string::npos) state[line.substr(space + 1)] = line.substr(0, space);
  return state;
}

// `text` with every `from` replaced by `to` (a copy's folder by a name that
// every copy shares).
inline void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
}

// `text` with the value of every `"name":` that is a run of one or more
// `allowed` characters (in quotes when `quoted`) replaced by `blank`: the
// parts of a record that differ between copies of one state (a time, an
// id). A plain scan, as the records share a walk with files of a hundred
// megabytes.
inline void blank_values(std::string& text, std::string_view name, std::string_view allowed, bool quoted,
                         std::string_view blank) {
  const std::string key = "\"" + std::string(name) + "\":" + (quoted ? "\"" : "");
  for (size_t at = 0; (at = text.find(key, at)) != std::string::npos;) {
    const size_t value = at + key.size();
    size_t end = value;
    while (end < text.size() && allowed.find(text[end]) != std::string_view::npos) ++end;
    const bool closed = !quoted || (end < text.size() && text[end] == '"');
    if (end == value || !closed) {
      ++at;
      continue;
    }
    text.replace(value, end - value, blank);
    at = value + blank.size();
  }
}

inline constexpr std::string_view kDigits = "0123456789";
inline constexpr std::string_view kLowerHexDigits = "0123456789abcdef";

// The names at which `state` differs from `reference`.
inline std::string differences(const DigestState& state, const DigestState& reference) {
  std::string names;
  for (auto& [name, digest] : reference) {
    auto it = state.find(name);
    if (it == state.end() || it->second != digest) names += " " + name;
  }
  for (auto& [name, digest] : state)
    if (!reference.contains(name)) names += " +" + name;
  return names.empty() ? " none" : names;
}

// This process's environment with `changes` applied (a value of nullopt
// removes the name), as NAME=value entries.
inline std::vector<std::string> environment_with(const std::map<std::string, std::optional<std::string>>& changes) {
  std::map<std::string, std::string> entries;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string::npos) entries[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (auto& [name, value] : changes) {
    if (value)
      entries[name] = *value;
    else
      entries.erase(name);
  }
  std::vector<std::string> flat;
  for (auto& [name, value] : entries) flat.push_back(name + "=" + value);
  return flat;
}

// A child process with its own environment and standard error in a file.
struct Process {
  pid_t pid = -1;
  std::optional<int> status;

  static Process start(const std::vector<std::string>& argv,
                       const std::map<std::string, std::optional<std::string>>& env, const fs::path& stderr_file) {
    std::vector<std::string> flat = environment_with(env);
    std::vector<char*> envp, args;
    for (auto& e : flat) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (auto& a : argv_copy) args.push_back(a.data());
    args.push_back(nullptr);

    Process process;
    process.pid = ::fork();
    if (process.pid == 0) {
      int err = ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(err, 2);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    return process;
  }

  // The exit code once the process has ended within `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    wait_until(
        [&] {
          if (status) return true;
          int raw = 0;
          if (::waitpid(pid, &raw, WNOHANG) == pid) status = raw;
          return status.has_value();
        },
        limit);
    if (!status || !WIFEXITED(*status)) return std::nullopt;
    return WEXITSTATUS(*status);
  }

  void kill_now() {
    if (pid > 0 && !status) {
      ::kill(pid, SIGKILL);
      int raw = 0;
      ::waitpid(pid, &raw, 0);
      status = raw;
    }
  }
};

// The line the desktop writes once window "main" has painted and is shown.
inline const std::string kFirstPaintEntry = "#1379: first paint ";

// Asks every mapped window of `p` to close, as a user does, and waits for
// `p` to end: "main" maps only once its page has painted, so on a busy
// machine the first ask can find no window; it is asked again until one was
// asked. The exit code, or nothing when `p` did not end within `limit`.
inline std::optional<int> close_until_ended(Process& p, const std::string& display, const std::string& xwindows_tool,
                                            std::chrono::milliseconds limit) {
  const std::string command = "DISPLAY=" + display + " " + xwindows_tool + " close " + std::to_string(p.pid);
  const bool asked = wait_until(
      [&] {
        if (run_capture(command) != "0\n") return true;
        (void)p.wait_exit(std::chrono::milliseconds(200));
        return p.status.has_value();  // it ended anyway
      },
      limit);
  if (!asked) return std::nullopt;
  return p.wait_exit(limit);
}

// An Xvfb server on a free display number.
struct Display {
  Process server;
  std::string name;

  Display() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    server.pid = ::fork();
    if (server.pid == 0) {
      ::close(fds[0]);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      const std::string fd = std::to_string(fds[1]);
      // -noreset: the server resets whenever its last client leaves (the
      // window lister comes and goes), and a program connecting during
      // that reset is dropped and reports it cannot open the display.
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (!number.empty()) name = ":" + number;
  }
  ~Display() { server.kill_now(); }

  // What a program that cannot open the display should be told about it:
  // whether its server is still there.
  std::string state() {
    (void)server.wait_exit(std::chrono::milliseconds(0));
    return server.status ? " (the display's X server " + name + " has ended)" : " (X server " + name + " runs)";
  }
};

}  // namespace velmora::test_agent
