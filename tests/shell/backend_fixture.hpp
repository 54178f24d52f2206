#pragma once
// Runs the Node test backends of tests/fixtures/backends through the real
// runtime on PATH.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backend/backend_process.hpp"
#include "fixtures/process_probe.hpp"
#include "fixtures/temp_dir.hpp"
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
using velmora::testing::process_alive;

inline std::vector<long> read_pids(const std::filesystem::path& file) {
  std::vector<long> pids;
  std::ifstream in(file);
  for (long pid; in >> pid;) pids.push_back(pid);
  return pids;
}

using testing::read_text;

}  // namespace velmora::shell
