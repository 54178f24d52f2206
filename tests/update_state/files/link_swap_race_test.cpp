#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "fixtures/temp_dir.hpp"
#include "platform/files/files.hpp"
#include "update_state/files/bounded_read.hpp"
#include "update_state/files/reparse.hpp"
#include "update_state/files/state_writer.hpp"

namespace velmora::update_state {
namespace {

namespace fs = std::filesystem;
using velmora::testing::read_text;
using velmora::testing::TempDir;
using velmora::testing::write_text;

// Everything under a folder: relative path -> content ("<dir>" for folders),
// and the folders' modification times, which change when any entry is added
// or removed, even one that is gone again.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  auto add_time = [&](const fs::path& path, const std::string& key) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    out[key + " mtime"] = std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  };
  add_time(root, ".");
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string key = fs::relative(entry.path(), root).string();
    if (entry.is_directory()) {
      out[key] = "<dir>";
      add_time(entry.path(), key);
    } else {
      out[key] = read_text(entry.path());
    }
  }
  return out;
}

// One thread keeps exchanging the working folder with a link to a canary
// folder while the writer and the tree removal work below it. Whatever each
// call returns, nothing may ever happen inside the canary.
TEST(LinkSwapRace, TheCanaryStaysUntouched) {
  TempDir dir;
  fs::create_directories(dir / "canary" / "tree" / "inner");
  write_text(dir / "canary" / "state.json", "canary state");
  write_text(dir / "canary" / "tree" / "inner" / "sentinel", "canary sentinel");
  fs::create_directory(dir / "work");
  fs::create_directory_symlink(dir / "canary", dir / "swap");
  const auto before = snapshot(dir / "canary");

  std::atomic<bool> stop{false};
  // Each state lasts a random short while, so that calls start, and get
  // caught mid-way, in both of them.
  std::thread swapper([&] {
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> hold_us(0, 400);
    while (!stop) {
      ::renameat2(AT_FDCWD, (dir / "work").c_str(), AT_FDCWD, (dir / "swap").c_str(), RENAME_EXCHANGE);
      std::this_thread::sleep_for(std::chrono::microseconds(hold_us(random)));
    }
  });

  int writes_done = 0;
  int removals_done = 0;
  int reads_done = 0;
  // At least 2000 rounds, and on until each kind of call got through a few
  // times (a loaded machine swaps at other moments), within a time budget.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto enough = [&] { return std::min({writes_done, reads_done, removals_done}) >= 20; };
  for (int i = 0; (i < 2000 || !enough()) && std::chrono::steady_clock::now() < give_up; ++i) {
    if (write_state_file(dir / "work" / "state.json", "document " + std::to_string(i))) ++writes_done;
    // A read never sees through the link either.
    if (auto read = read_bounded_file(dir / "work" / "state.json", 1024)) {
      ++reads_done;
      EXPECT_NE(*read, "canary state");
    }
    // The tree is built with the link-refusing layer too; the test itself
    // must not write through the link.
    if (auto inner = platform::open_or_create_directories(dir / "work" / "tree" / "inner")) {
      (void)platform::create_new_file_at(*inner, "file");
      if (remove_tree(dir / "work" / "tree")) ++removals_done;
    }
  }
  stop = true;
  swapper.join();

  std::printf("writes %d, reads %d, removals %d\n", writes_done, reads_done, removals_done);
  EXPECT_EQ(snapshot(dir / "canary"), before);
  // The race must have let real work through, or it proved nothing.
  EXPECT_GT(writes_done, 0);
  EXPECT_GT(reads_done, 0);
  EXPECT_GT(removals_done, 0);
}

}  // namespace
}  // namespace velmora::update_state
