#pragma once
// Helper processes of the page tests: a child whose stdout lines are
// collected as they come, the HTTP page server on 127.0.0.1 and 127.0.0.2,
// the fake notification service on a private session bus and the fake
// status item watcher on the test's session bus.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/wait.hpp"
#include "platform/basics/environment.hpp"
#include "platform/basics/pipe_io.hpp"
#include "platform/processes/process.hpp"

namespace velmora::shell::testing {

class LineChild {
 public:
  LineChild(const std::string& program, std::vector<std::string> args) {
    platform::SpawnRequest request{program, std::move(args), "", platform::environment_entries()};
    auto spawned = platform::spawn_in_job(request);
    if (!spawned) throw std::runtime_error("cannot start " + program + ": " + spawned.error().text);
    spawn_ = std::move(*spawned);
    shared_ = std::make_shared<Shared>();
    reader_ = std::thread([fd = std::move(spawn_.pipes.stdout_read), shared = shared_] {
      std::string pending;
      char buffer[4096];
      for (;;) {
        auto n = platform::read_some(fd, std::span<char>(buffer, sizeof buffer));
        if (!n || *n == 0) return;
        for (std::size_t i = 0; i < *n; ++i) {
          if (buffer[i] != '\n') {
            pending += buffer[i];
            continue;
          }
          std::lock_guard lock(shared->m);
          shared->lines.push_back(pending);
          pending.clear();
        }
      }
    });
  }
  ~LineChild() {
    spawn_.pipes.stdin_write = platform::UniqueFd();
    spawn_.job.close();
    if (reader_.joinable()) reader_.join();
  }
  LineChild(const LineChild&) = delete;
  LineChild& operator=(const LineChild&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(shared_->m);
    return shared_->lines;
  }
  // The first line that starts with `prefix`, waiting up to `timeout`.
  std::optional<std::string> wait_line(const std::string& prefix,
                                       std::chrono::milliseconds timeout = velmora::testing::kPatience) const {
    std::optional<std::string> found;
    velmora::testing::wait_until(
        [&] {
          for (const auto& line : lines())
            if (line.starts_with(prefix)) found = line;
          return found.has_value();
        },
        timeout);
    return found;
  }
  void send(const std::string& line) const { (void)platform::write_all(spawn_.pipes.stdin_write, line + "\n"); }

 private:
  struct Shared {
    mutable std::mutex m;
    std::vector<std::string> lines;
  };
  platform::JobSpawn spawn_;
  std::shared_ptr<Shared> shared_;
  std::thread reader_;
};

inline std::string node_program() {
  std::stringstream dirs(platform::env_var("PATH").value_or(""));
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (std::filesystem::exists(std::filesystem::path(dir) / "node"))
      return (std::filesystem::path(dir) / "node").string();
  return "/usr/bin/node";
}

// Pages on http://127.0.0.1:<port>/ and http://127.0.0.2:<other>/.
class PageServer {
 public:
  PageServer() : child_(node_program(), {std::string(VELMORA_SOURCE_DIR) + "/tests/fixtures/page_server.js"}) {
    auto line = child_.wait_line("ports ");
    if (!line) throw std::runtime_error("the page server did not start");
    std::istringstream in(line->substr(6));
    in >> port_ >> other_port_;
  }
  std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::string other_url(const std::string& path = "/") const {
    return "http://127.0.0.2:" + std::to_string(other_port_) + path;
  }
  int port() const { return port_; }
  int other_port() const { return other_port_; }
  // The URLs asked for so far, in the order they arrived.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const auto& line : child_.lines())
      if (line.starts_with("request ")) out.push_back(line.substr(8));
    return out;
  }
  // Whether `url` has been asked for, waiting for the server's line of it:
  // its lines reach the test on a reader thread of their own, and may come
  // after the page was served.
  bool was_asked(const std::string& url) const {
    return velmora::testing::wait_until([&] {
      const auto asked = requests();
      return std::find(asked.begin(), asked.end(), url) != asked.end();
    });
  }

 private:
  LineChild child_;
  int port_ = 0;
  int other_port_ = 0;
};

// The fake notification service; `address` is its private session bus.
class FakeNotifications {
 public:
  explicit FakeNotifications(std::vector<std::string> flags = {})
      : child_(std::string(VELMORA_BINARY_DIR) + "/tests/tools/fake_notifications/velmora_fake_notifications",
               std::move(flags)) {
    auto line = child_.wait_line("address ");
    if (!line) throw std::runtime_error("the fake notification service did not start");
    address_ = line->substr(8);
  }
  const std::string& address() const { return address_; }
  // The JSON lines of the Notify calls so far.
  std::vector<std::string> notifications() const {
    std::vector<std::string> out;
    for (const auto& line : child_.lines())
      if (line.starts_with("{")) out.push_back(line);
    return out;
  }
  void invoke(unsigned id, const std::string& action = "default") const {
    child_.send("invoke " + std::to_string(id) + " " + action);
  }
  void close(unsigned id) const { child_.send("close " + std::to_string(id)); }

 private:
  LineChild child_;
  std::string address_;
};

// The fake status item watcher on the session bus of the environment.
// Tests side by side share that bus and take turns at the watcher's name.
class FakeTrayWatcher {
 public:
  FakeTrayWatcher()
      : child_(std::string(VELMORA_BINARY_DIR) + "/tests/tools/fake_tray_watcher/velmora_fake_tray_watcher", {}) {}
  // Whether this watcher holds the watcher's name, waiting for its turn.
  bool owned(std::chrono::seconds timeout = std::chrono::seconds(240)) const {
    return child_.wait_line("owned", timeout).has_value();
  }
  // Whether `sender` has registered the item at `path` with this watcher.
  bool registered(const std::string& sender, const std::string& path,
                  std::chrono::milliseconds timeout = velmora::testing::kPatience) const {
    return child_.wait_line("registered " + sender + " " + path, timeout).has_value();
  }

 private:
  LineChild child_;
};

}  // namespace velmora::shell::testing
