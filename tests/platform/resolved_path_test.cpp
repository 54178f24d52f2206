/*
 * Checks that canonical_path resolves symbolic links, '.', '..' and a trailing separator to the
 * real absolute path, and gives the ENOENT text for anything absent. Also checks that
 * create_directories_following builds a chain of folders through a linked folder but refuses a
 * path below a regular file. Each test builds its tree in a fresh temporary folder.
 */
#include "platform/files/resolved_path.hpp"

#include <gtest/gtest.h>

#include "fixtures/temp_dir.hpp"
#include "platform/basics/os_error.hpp"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

TEST(ResolvedPath, CanonicalPathFollowsLinksAndNormalises) {
  velmora::testing::TempDir dir;
  // The temporary folder's path is made canonical first, so the expected outputs carry no link of
  // the folder's own location.
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "real" / "inner");
  velmora::testing::write_text(root / "real" / "file", "x");
  fs::create_directory_symlink(root / "real", root / "link");
  fs::create_symlink(root / "real" / "file", root / "file-link");
  struct Case {
    fs::path in;
    // An empty 'out' marks a case that must fail.
    fs::path out;  // empty: fails with "not found"
  } cases[] = {
      {root / "link", root / "real"},
      {root / "link" / "inner" / ".." / "." / "inner", root / "real" / "inner"},
      {root / "file-link", root / "real" / "file"},
      {root / "real" / "inner" / "", root / "real" / "inner"},
      {root / "absent", {}},
      {root / "link" / "absent", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.string());
    auto canonical = canonical_path(c.in);
    // path_exists must agree with the resolution. The empty path and a missing name behind a link
    // both count as absent.
    EXPECT_EQ(path_exists(c.in), !c.out.empty());
    if (c.out.empty()) {
      ASSERT_FALSE(canonical);
      EXPECT_EQ(canonical.error().text(), os_error_text(ENOENT));
    } else {
      ASSERT_TRUE(canonical) << canonical.error().text();
      EXPECT_EQ(*canonical, c.out);
    }
  }
}

TEST(ResolvedPath, CreateDirectoriesFollowsLinksAndRefusesAFile) {
  velmora::testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  fs::create_directory(root / "real");
  fs::create_directory_symlink(root / "real", root / "link");
  ASSERT_TRUE(create_directories_following(root / "link" / "a" / "b"));
  EXPECT_TRUE(fs::is_directory(root / "real" / "a" / "b"));
  EXPECT_TRUE(create_directories_following(root / "link" / "a"));  // already there
  velmora::testing::write_text(root / "file", "x");
  // A regular file in the middle of the chain makes the call fail. The file is neither replaced
  // nor skipped.
  EXPECT_FALSE(create_directories_following(root / "file" / "sub"));
}

}  // namespace
}  // namespace velmora::platform
