// File identities of regular files held without read access (O_PATH), as
// identity checks hold them: a deleted and re-created file must not keep
// the identity of the file it replaced, while a renamed one does.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fixtures/temp_dir.hpp"
#include "platform/files/files.hpp"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;
using velmora::testing::TempDir;
using velmora::testing::write_text;

std::string identity_of(const fs::path& path) {
  auto held = open_entry(path);
  EXPECT_TRUE(held) << path;
  return held ? file_identity(*held).value_or("?") : std::string("?");
}

TEST(FileIdentity, RegularFileRecreatedIsAnotherFile) {
  TempDir dir;
  write_text(dir / "one", "a");
  const std::string first = identity_of(dir / "one");
  ASSERT_NE(first, "?");
  auto readable = open_regular_file(dir / "one");
  ASSERT_TRUE(readable);
  EXPECT_EQ(file_identity(*readable).value_or("?"), first);
  fs::rename(dir / "one", dir / "two");
  EXPECT_EQ(identity_of(dir / "two"), first);
  readable = OsResult<UniqueFd>(UniqueFd());

  for (int round = 0; round < 20; ++round) {
    fs::remove(dir / "two");
    write_text(dir / "two", "a");
    EXPECT_NE(identity_of(dir / "two"), first) << round;
  }
}

}  // namespace
}  // namespace velmora::platform
