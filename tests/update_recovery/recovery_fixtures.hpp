#pragma once
// Small trees on disk for the recovery tests: files written from text, their
// inventory, and a guard for calls that must not hang.

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding/sha256.hpp"
#include "base/json/value.hpp"
#include "fixtures/temp_dir.hpp"
#include "update_state/inventory/inventory_fixtures.hpp"

namespace velmora::update_recovery::testing {

namespace fs = std::filesystem;
using base::JsonList;
using base::JsonValue;

// A file of a tree: its relative path and content.
struct TreeFile {
  std::string path;
  std::string content;
};

inline void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  velmora::testing::write_text(path, content);
}

inline void write_tree(const fs::path& root, const std::vector<TreeFile>& files) {
  for (const TreeFile& file : files) write_file(root / file.path, file.content);
}

inline JsonValue entry_of(const TreeFile& file) {
  return update_state::testing::file_entry(file.path, file.content.size(), base::sha256_hex(file.content));
}

inline JsonValue inventory_of(const std::vector<TreeFile>& files) {
  JsonList entries;
  for (const TreeFile& file : files) entries.push_back(entry_of(file));
  return JsonValue(std::move(entries));
}

// Runs `body` on its own thread and reports whether it returned within
// `limit`. A body that hangs is left behind (the test fails and the process
// ends with it), so a hang cannot stall the suite.
inline bool finishes_within(std::chrono::milliseconds limit, std::function<void()> body) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread([done, body = std::move(body)] {
    body();
    done->set_value();
  }).detach();
  return finished.wait_for(limit) == std::future_status::ready;
}

}  // namespace velmora::update_recovery::testing
