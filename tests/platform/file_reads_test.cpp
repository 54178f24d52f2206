/*
 * Tests open_regular_file_beneath, which opens a relative path inside a held directory handle.
 * Each BeneathCase builds on a fresh tree with root/a/b/file and a file "outside" the root, adds
 * its own entries, then expects either the content back or an exact error text. Every case runs
 * twice, once with the component-by-component walk forced through the test hook and once without.
 * Separate tests check that neither ".." nor an absolute path leaves the held directory, that a
 * mount under it is refused with EXDEV, and that inotify sees no open when a FIFO is refused.
 */
#include "platform/files/file_reads.hpp"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "fixtures/temp_dir.hpp"
#include "platform/basics/os_error.hpp"
#include "platform/basics/test_hooks.hpp"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;
using velmora::testing::TempDir;
using velmora::testing::write_text;

struct BeneathCase {
  std::string name;
  // Runs after the shared tree exists and before the root is opened, so the held handle sees
  // whatever it adds.
  std::function<void(const fs::path& root, const fs::path& outside)> setup;
  std::string relative;
  std::string error;  // "" when the open must succeed
  // Makes gtest print only the case name instead of the raw bytes of a struct that holds a
  // std::function.
  friend void PrintTo(const BeneathCase& c, std::ostream* os) { *os << c.name; }
};

std::vector<BeneathCase> beneath_cases() {
  // Both link cases expect ELOOP. "c" links to "a", so "c/b/file" names a real file, and it is
  // still refused because a link sits in the middle of the path.
  const std::string loop = os_error_text(ELOOP);
  return {
      {"file", [](const fs::path&, const fs::path&) {}, "a/b/file", ""},
      {"absent", [](const fs::path&, const fs::path&) {}, "a/b/none", os_error_text(ENOENT)},
      {"link_at_leaf", [](const fs::path& r, const fs::path&) { fs::create_symlink("file", r / "a/b/link"); },
       "a/b/link", loop},
      {"link_in_middle", [](const fs::path& r, const fs::path&) { fs::create_directory_symlink("a", r / "c"); },
       "c/b/file", loop},
      {"fifo", [](const fs::path& r, const fs::path&) { ASSERT_EQ(::mkfifo((r / "a/pipe").c_str(), 0600), 0); },
       "a/pipe", "Not a regular file"},
      {"directory", [](const fs::path&, const fs::path&) {}, "a/b", os_error_text(EISDIR)},
  };
}

class OpenRegularFileBeneath : public ::testing::TestWithParam<std::tuple<BeneathCase, bool>> {
 protected:
  // The bool half of the tuple picks the resolution. TearDown puts the default back so that later
  // tests in the binary are not left on the walk.
  void SetUp() override { test_hooks::force_component_walk(std::get<1>(GetParam())); }
  void TearDown() override { test_hooks::force_component_walk(false); }
};

TEST_P(OpenRegularFileBeneath, Table) {
  const BeneathCase& c = std::get<0>(GetParam());
  TempDir dir;
  const fs::path root = dir / "root";
  fs::create_directories(root / "a/b");
  write_text(root / "a/b/file", "content");
  write_text(dir / "outside", "secret");
  c.setup(root, dir / "outside");
  auto held = open_directory(root);
  ASSERT_TRUE(held.has_value());
  auto file = open_regular_file_beneath(*held, c.relative);
  // An empty error marks a case that must open and read back the file's text.
  if (c.error.empty()) {
    ASSERT_TRUE(file.has_value()) << file.error().text();
    EXPECT_EQ(read_at_most(*file, 100).value(), "content");
  } else {
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(file.error().text(), c.error);
  }
}

// Six cases times two bools gives twelve tests, named for example "fifo_walk" or "fifo_openat2".
INSTANTIATE_TEST_SUITE_P(Cases, OpenRegularFileBeneath,
                         ::testing::Combine(::testing::ValuesIn(beneath_cases()), ::testing::Bool()),
                         [](const auto& test_case) {
                           return std::get<0>(test_case.param).name +
                                  (std::get<1>(test_case.param) ? "_walk" : "_openat2");
                         });

TEST(OpenRegularFileBeneath, NeverLeavesTheHeldDirectory) {
  TempDir dir;
  fs::create_directories(dir / "root/a");
  write_text(dir / "outside", "secret");
  auto held = open_directory(dir / "root");
  ASSERT_TRUE(held.has_value());
  // Each form points at the same outside file: a leading "..", a ".." that climbs out after
  // descending, and an absolute path to a file that does exist.
  EXPECT_FALSE(open_regular_file_beneath(*held, "../outside").has_value());
  EXPECT_FALSE(open_regular_file_beneath(*held, "a/../../outside").has_value());
  EXPECT_FALSE(open_regular_file_beneath(*held, (dir / "outside").string()).has_value());
}

TEST(OpenRegularFileBeneath, DoesNotCrossAMount) {
  TempDir dir;
  fs::create_directories(dir / "root/mnt");
  auto held = open_directory(dir / "root");
  ASSERT_TRUE(held.has_value());
  // Mounting needs privilege, so the test skips rather than fails where mount is refused.
  if (::mount("none", (dir / "root/mnt").c_str(), "tmpfs", 0, nullptr) != 0)
    GTEST_SKIP() << "mounting is not allowed here";
  write_text(dir / "root/mnt/file", "x");
  auto file = open_regular_file_beneath(*held, "mnt/file");
  ::umount2((dir / "root/mnt").c_str(), MNT_DETACH);
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().text(), os_error_text(EXDEV));
}

// inotify reports every open for I/O of an entry in a watched folder, but
// not a handle without access rights: a FIFO that is refused must show no open.
TEST(OpenRegularFileBeneath, RefusesAFifoWithoutOpeningIt) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  write_text(dir / "file", "x");
  auto held = open_directory(dir.path());
  ASSERT_TRUE(held.has_value());
  // Non-blocking, so a read with no queued event returns -1 at once instead of hanging the test.
  UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(watch.valid());
  ASSERT_GE(::inotify_add_watch(watch.get(), dir.path().c_str(), IN_OPEN), 0);

  EXPECT_EQ(open_regular_file_beneath(*held, "pipe").error().text(), "Not a regular file");
  alignas(inotify_event) char events[4096];
  // A negative read means the queue is empty, so the refused FIFO raised no IN_OPEN.
  EXPECT_LT(::read(watch.get(), events, sizeof events), 0) << "the FIFO was opened";

  // The same watch does see the open of a regular file.
  ASSERT_TRUE(open_regular_file_beneath(*held, "file").has_value());
  EXPECT_GT(::read(watch.get(), events, sizeof events), 0);
}

}  // namespace
}  // namespace velmora::platform
