#pragma once
// Runs the Node test backends of tests/fixtures/backends through the real
// runtime on PATH, and lets a test disturb the order of a start's steps.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/backend_process.hpp"
#include "fixtures/hook_at.hpp"
#include "fixtures/process_probe.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/wait.hpp"
#include "scoped_env.hpp"

namespace velmora::shell {

inline std::filesystem::path fixture_script(const std::string& name) {
  return std::filesystem::path(VELMORA_SOURCE_DIR) / "tests/fixtures/backends" / (name + ".js");
}

inline std::string node_on_path() {
  std::stringstream dirs(std::getenv("PATH") ? std::getenv("PATH") : "");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (std::filesystem::exists(std::filesystem::path(dir) / "node"))
      return (std::filesystem::path(dir) / "node").string();
  return "node";
}

// Points the runtime and script overrides at `name` and gives the backend
// a fresh data directory.
struct BackendFixture {
  explicit BackendFixture(const std::string& name) {
    env.set("PELLOMAR_NODE_EXE", node_on_path());
    env.set("PELLOMAR_SERVER_JS", fixture_script(name).string());
    env.set("PELLOMAR_DATA_DIR", data.path().string());
  }
  ScopedEnv env;
  testing::TempDir data;
  backend::BackendHost host{};
};

using velmora::testing::all_gone_within;
using velmora::testing::kPatience;
using velmora::testing::process_alive;

// The orders a busy machine may give a start's steps.
enum class HandshakeOrder {
  token_after_end,   // the start token is written only once the child has ended
  late_diagnostics,  // the child's stderr reader begins only after twice the time a failed start once gave it
};

// While it lives, a start's steps come in `order`, through the points a test
// build reports.
inline velmora::testing::HookAt disturbed_handshake(HandshakeOrder order) {
  if (order == HandshakeOrder::token_after_end)
    return velmora::testing::HookAt(std::string(backend::kStartTokenPoint), [](std::string_view detail) {
      const long child = std::stol(std::string(detail));
      EXPECT_TRUE(velmora::testing::wait_until([&] { return !process_alive(child); })) << "child " << child;
    });
  return velmora::testing::HookAt(std::string(backend::kDiagnosticReaderPoint),
                                  [] { std::this_thread::sleep_for(2 * backend::kDiagnosticSettle); });
}

inline std::vector<long> read_pids(const std::filesystem::path& file) {
  std::vector<long> pids;
  std::ifstream in(file);
  for (long pid; in >> pid;) pids.push_back(pid);
  return pids;
}

using testing::read_text;

}  // namespace velmora::shell
