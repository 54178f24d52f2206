// The small-file exchange when something else than a regular file stands in
// the file's place: the read refuses it without blocking, the write neither
// blocks nor writes through a link.

#include "platform/whole_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "fixtures/temp_dir.hpp"
#include "platform/unique_fd.hpp"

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
      {"FIFO without a reader", Kind::fifo, std::nullopt, "No such device or address (os error 6)"},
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

}  // namespace
}  // namespace velmora::platform
