// The small-file exchange when something else than a regular file stands in
// the file's place: the read refuses it without blocking, the write neither
// blocks nor writes through a link.

#include "platform/files/whole_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "fixtures/temp_dir.hpp"
#include "platform/basics/unique_fd.hpp"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

enum class Kind { folder, fifo, link_to_device, link_to_file, dangling_link };

// Puts a `kind` at dir/"a"; the user file, where there is one, is dir/"user".
void place(const fs::path& dir, Kind kind) {
  const fs::path at = dir / "a";
  switch (kind) {
    case Kind::folder: fs::create_directory(at); break;
    case Kind::fifo: ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); break;
    case Kind::link_to_device: fs::create_symlink("/dev/zero", at); break;
    case Kind::link_to_file:
      testing::write_text(dir / "user", "user data");
      fs::create_symlink(dir / "user", at);
      break;
    case Kind::dangling_link: fs::create_symlink(dir / "user", at); break;
  }
}

TEST(WholeFile, WhatIsNotARegularFileIsNeitherReadNorWrittenNorWaitedOn) {
  struct Case {
    std::string name;
    Kind kind;
    // What the read gives; a link to a regular file is read like the file.
    std::optional<std::string> read;
    std::string write_error;
  } cases[] = {
      {"folder", Kind::folder, std::nullopt, "Is a directory (os error 21)"},
      {"FIFO without a reader", Kind::fifo, std::nullopt, "Not a regular file"},
      {"link to /dev/zero", Kind::link_to_device, std::nullopt, "Too many levels of symbolic links (os error 40)"},
      {"link to a user file", Kind::link_to_file, "user data", "Too many levels of symbolic links (os error 40)"},
      {"dangling link", Kind::dangling_link, std::nullopt, "Too many levels of symbolic links (os error 40)"},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    place(dir.path(), c.kind);
    EXPECT_EQ(read_small_file(dir / "a", 64), c.read) << c.name;
    auto written = write_whole_file(dir / "a", "new");
    ASSERT_FALSE(written) << c.name;
    EXPECT_EQ(written.error(), c.write_error) << c.name;
    if (c.kind == Kind::link_to_file) {
      EXPECT_EQ(testing::read_text(dir / "user"), "user data");
    }
    if (c.kind == Kind::dangling_link) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "user"))) << "the link's target is never created";
    }
  }
}

TEST(WholeFile, AFifoWithAReaderIsRefusedWithoutBeingWrittenTo) {
  testing::TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "a").c_str(), 0600), 0);
  // A reader of our own holds the FIFO open, so the write's open succeeds
  // and only the kind check stands between the bytes and the pipe.
  UniqueFd reader(::open((dir / "a").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader.valid());
  auto written = write_whole_file(dir / "a", "new");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Not a regular file");
  char byte = 0;
  // The writer is gone and left nothing: the pipe reads as ended and empty.
  EXPECT_EQ(::read(reader.get(), &byte, 1), 0) << "nothing reached the pipe";
}

TEST(WholeFile, AHardLinkInTheFilesPlaceIsReplacedNotWrittenThrough) {
  // O_NOFOLLOW stops symbolic links only: a hard link at the name is another
  // name of someone's file, and that file must keep its bytes.
  struct Case {
    std::string name;
    std::string before;  // the linked file's bytes
  } cases[] = {
      {"longer file", "user data that is longer than the new bytes"},
      {"empty file", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    testing::write_text(dir / "user", c.before);
    fs::create_hard_link(dir / "user", dir / "a");
    ASSERT_TRUE(write_whole_file(dir / "a", "new"));
    EXPECT_EQ(testing::read_text(dir / "user"), c.before);
    EXPECT_EQ(fs::hard_link_count(dir / "user"), 1u);
    EXPECT_EQ(testing::read_text(dir / "a"), "new");
    EXPECT_EQ(fs::hard_link_count(dir / "a"), 1u);
    // Written again, it stays one file of its own.
    ASSERT_TRUE(write_whole_file(dir / "a", "newer"));
    EXPECT_EQ(testing::read_text(dir / "a"), "newer");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 2u) << "no temporary file is left";
  }
}

TEST(WholeFile, AReaderFindsNoFileOrAllOfIt) {
  // The setup program polls for an acknowledgement: it must never read one
  // that is still being written. A reader polls the name while a writer
  // replaces it again and again.
  testing::TempDir dir;
  const std::string bytes(256 * 1024, 'x');
  ASSERT_TRUE(write_whole_file(dir / "a", bytes));
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  int torn = 0;
  std::thread reader([&] {
    for (; !done; ++reads) {
      auto read = read_small_file(dir / "a", bytes.size() + 1);
      if (!read || *read != bytes) ++torn;
    }
  });
  // However busy the machine, the reader gets its reads in while the writer
  // goes on.
  bool written = true;
  while (written && reads < 100) written = write_whole_file(dir / "a", bytes).has_value();
  EXPECT_TRUE(written);
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
}

}  // namespace
}  // namespace velmora::platform
