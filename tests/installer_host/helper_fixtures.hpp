#pragma once
// What the helper's tests share: waiting for a state the helper reaches for
// sure, a stand-in setup process, environment variables set for one scope,
// and a started program with its exit code.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/temp_dir.hpp"
#include "fixtures/wait.hpp"

namespace velmora::installer_host::test {

using namespace std::chrono_literals;

using velmora::testing::kPatience;
using velmora::testing::wait_until;
// A whole installation (copies, verification, the release's health check)
// on a machine busy with other tests.
inline constexpr std::chrono::milliseconds kInstallPatience = 600s;

inline bool file_holds(const std::filesystem::path& file, const std::string& bytes) {
  return std::filesystem::exists(file) && testing::read_text(file) == bytes;
}

// Writes the setup program's command as a whole: a new file renamed over
// `command`, so the helper never reads it half written (an emptied file is a
// text of its own, the empty one).
inline void write_command(const std::filesystem::path& control_dir, const std::string& text) {
  testing::write_text(control_dir / "command.new", text);
  std::filesystem::rename(control_dir / "command.new", control_dir / "command");
}

// A child process that waits until it is killed: the setup program as the
// helper sees it.
class StandInSetup {
 public:
  StandInSetup() {
    pid_ = ::fork();
    if (pid_ == 0)
      for (;;) ::pause();
  }
  ~StandInSetup() { leave(); }
  StandInSetup(const StandInSetup&) = delete;
  StandInSetup& operator=(const StandInSetup&) = delete;
  pid_t pid() const { return pid_; }
  void leave() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

class ScopedVariable {
 public:
  ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    set(value);
  }
  ~ScopedVariable() { set(saved_); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    if (value)
      ::setenv(name_, value->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  const char* name_;
  std::optional<std::string> saved_;
};

// A program started with this process's environment, its standard output
// in a file.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::filesystem::path& output) {
    std::vector<std::string> args = argv;
    std::vector<char*> pointers;
    for (auto& arg : args) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    const std::string out = output.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) ::dup2(fd, 1);
      ::execv(pointers[0], pointers.data());
      ::_exit(127);
    }
  }
  ~Child() {
    if (!code_ && pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }

  // The exit code (128 + signal for a killed one), or none when the program
  // has not ended within the patience.
  std::optional<int> exit_code(std::chrono::milliseconds patience = kPatience) {
    wait_until(
        [&] {
          int status = 0;
          if (!code_ && ::waitpid(pid_, &status, WNOHANG) == pid_)
            code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          return code_.has_value();
        },
        patience);
    return code_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> code_;
};

}  // namespace velmora::installer_host::test
