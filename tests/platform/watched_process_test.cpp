// Watching another process by descriptor, and the whole-file exchange used
// with a setup program.

#include "platform/processes/watched_process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "fixtures/temp_dir.hpp"
#include "platform/files/whole_file.hpp"
#include "platform/processes/process.hpp"

namespace velmora::platform {
namespace {

using namespace std::chrono_literals;

// Two sleeps started 50 ms apart make the first creation time the earlier one. zero_wait gives
// timed_out while a process runs and signalled once it has ended. A default WatchedProcess gives
// failed. Pid 0 and a pid above the signed 32-bit range are refused.
TEST(WatchedProcess, ZeroWaitAndStartTime) {
  auto first = spawn_in_job({"/bin/sleep", {"60"}, "", {}});
  ASSERT_TRUE(first);
  std::this_thread::sleep_for(50ms);
  auto second = spawn_in_job({"/bin/sleep", {"60"}, "", {}});
  ASSERT_TRUE(second);
  auto a = watch_process(static_cast<std::uint32_t>(first->child.pid()));
  auto b = watch_process(static_cast<std::uint32_t>(second->child.pid()));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(zero_wait(*a), ZeroWait::timed_out);
  auto a_time = process_creation_time(a->ref());
  auto b_time = process_creation_time(b->ref());
  ASSERT_TRUE(a_time && b_time);
  EXPECT_GT(*a_time, 132223104000000000ULL);  // after 2020 in 100 ns units since 1601
  EXPECT_LT(*a_time, *b_time);
  ASSERT_TRUE(first->child.kill());
  // wait reaps the child before the watch is asked, so the watch must still report the end after
  // the reaping.
  ASSERT_TRUE(first->child.wait());
  EXPECT_EQ(zero_wait(*a), ZeroWait::signalled);
  EXPECT_EQ(zero_wait(*b), ZeroWait::timed_out);
  EXPECT_EQ(zero_wait(WatchedProcess()), ZeroWait::failed);
  EXPECT_FALSE(watch_process(0));
  EXPECT_FALSE(watch_process(4'000'000'000U));
}

// Shorter content written over longer content leaves only the new bytes. A limit of 5 reads the
// 5-byte file, while 4 refuses it. A missing file and a folder both read as nullopt. A write into
// a missing folder reports the ENOENT text.
TEST(WholeFile, WriteReplacesAndReadRefusesWhatIsNotASmallRegularFile) {
  testing::TempDir dir;
  ASSERT_TRUE(write_whole_file(dir / "a", "longer content"));
  ASSERT_TRUE(write_whole_file(dir / "a", "short"));
  EXPECT_EQ(read_small_file(dir / "a", 5), std::optional<std::string>("short"));
  EXPECT_EQ(read_small_file(dir / "a", 4), std::nullopt);
  EXPECT_EQ(read_small_file(dir / "missing", 10), std::nullopt);
  std::filesystem::create_directory(dir / "folder");
  EXPECT_EQ(read_small_file(dir / "folder", 10), std::nullopt);
  auto failed = write_whole_file(dir / "none/a", "x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace velmora::platform
