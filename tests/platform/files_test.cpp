/*
 * Tests opening by path and working through held directory handles. The PathOpen fixture lays out
 * real folders, a folder link, a file link, a dangling link and a FIFO, and each of its tests runs
 * once through openat2 and once through the component walk. The HeldDirectory tests cover name
 * checks, exclusive creation, file-system sync, renames with and without replacement, unlink and
 * rmdir, and creating nested folders. The remaining tests check that identities survive a rename
 * but change on re-creation, that a moved held folder is detected, that free space matches
 * std::filesystem, and that invalid bytes in display paths are replaced.
 */
#include "platform/files/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "fixtures/temp_dir.hpp"
#include "fixtures/wait.hpp"
#include "platform/basics/test_hooks.hpp"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;
using velmora::testing::read_text;
using velmora::testing::TempDir;
using velmora::testing::write_text;

// Every path open runs twice: through openat2 and through the
// component-by-component walk that stands in for it on older kernels.
class PathOpen : public ::testing::TestWithParam<bool> {
 protected:
  // In this layout "link" points to "real", "file-link" uses an absolute target inside real/sub,
  // and "dangling" points at a path that is never created.
  void SetUp() override {
    test_hooks::force_component_walk(GetParam());
    fs::create_directories(dir / "real" / "sub");
    write_text(dir / "real" / "sub" / "file", "content");
    fs::create_directory_symlink(dir / "real", dir / "link");
    fs::create_symlink(dir / "real" / "sub" / "file", dir / "real" / "file-link");
    fs::create_symlink(dir / "missing", dir / "real" / "dangling");
    ASSERT_EQ(::mkfifo((dir / "real" / "fifo").c_str(), 0600), 0);
  }
  void TearDown() override { test_hooks::force_component_walk(false); }
  TempDir dir;
};

// The four paths cover a link in the middle, a link at the leaf, a dangling link, and a path that
// is itself a folder link. Both open functions must report link_met, so the dangling link is
// refused as a link and not as a missing entry.
TEST_P(PathOpen, LinksAnywhereInThePathAreRefused) {
  for (const fs::path& path :
       {dir / "link" / "sub" / "file", dir / "real" / "file-link", dir / "real" / "dangling", dir / "link"}) {
    SCOPED_TRACE(path.string());
    auto file = open_regular_file(path);
    ASSERT_FALSE(file);
    EXPECT_TRUE(file.error().link_met()) << file.error().text();
    auto entry = open_entry(path);
    ASSERT_FALSE(entry);
    EXPECT_TRUE(entry.error().link_met()) << entry.error().text();
  }
  auto directory = open_directory(dir / "link" / "sub");
  ASSERT_FALSE(directory);
  EXPECT_TRUE(directory.error().link_met());
}

TEST_P(PathOpen, OpensRealEntries) {
  auto file = open_regular_file(dir / "real" / "sub" / "file");
  ASSERT_TRUE(file) << file.error().text();
  auto bytes = read_at_most(*file, 100);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "content");
  // A ".." is not a link and is accepted; it resolves to dir/real.
  auto parent = open_directory(dir / "real" / "sub" / "..");
  ASSERT_TRUE(parent) << parent.error().text();
  auto names = list_directory(*parent);
  ASSERT_TRUE(names);
  // Sorted because the listing order is not fixed. The expected names show that links and the FIFO
  // are listed as entries and that "." and ".." are left out.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"dangling", "fifo", "file-link", "sub"}));
}

TEST_P(PathOpen, NonRegularFilesFailAtOnce) {
  // A FIFO without a writer would block a plain open for ever.
  auto opened = std::async(std::launch::async, [&] { return open_regular_file(dir / "real" / "fifo"); });
  ASSERT_EQ(opened.wait_for(velmora::testing::kPatience), std::future_status::ready);
  auto fifo = opened.get();
  ASSERT_FALSE(fifo);
  // Unlike the other errors, this refusal carries no "(os error N)" suffix.
  EXPECT_EQ(fifo.error().text(), "Not a regular file");

  auto directory = open_regular_file(dir / "real");
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().text(), "Is a directory (os error 21)");

  auto not_directory = open_directory(dir / "real" / "sub" / "file");
  ASSERT_FALSE(not_directory);
  EXPECT_TRUE(not_directory.error().not_directory());

  // A missing folder partway along the path reports not_found, just as a missing leaf would.
  auto missing = open_regular_file(dir / "real" / "nothing" / "here");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found());
  EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
}

INSTANTIATE_TEST_SUITE_P(Resolution, PathOpen, ::testing::Values(false, true),
                         [](const auto& param_info) { return param_info.param ? "ComponentWalk" : "Openat2"; });

TEST(HeldDirectory, NamesMustBeSingleComponents) {
  TempDir dir;
  auto held = open_directory(dir.path());
  ASSERT_TRUE(held);
  // Every name that is empty, is "." or "..", contains a slash, or is absolute must be refused by
  // all three functions.
  for (std::string_view name : {"", ".", "..", "a/b", "/etc"}) {
    SCOPED_TRACE(std::string(name));
    EXPECT_FALSE(open_regular_file_at(*held, name));
    EXPECT_FALSE(create_new_file_at(*held, name));
    EXPECT_FALSE(make_directory_at(*held, name));
  }
}

TEST(HeldDirectory, CreateNewNeverReusesAnEntry) {
  TempDir dir;
  auto held = open_directory(dir.path());
  ASSERT_TRUE(held);
  write_text(dir / "taken", "old");
  fs::create_symlink(dir / "target", dir / "dangling");
  // Exclusive creation fails on an existing file and also on a dangling link; the checks after the
  // loop show that nothing was created at the link's target and that the old text was left as it
  // was.
  for (std::string_view name : {"taken", "dangling"}) {
    auto created = create_new_file_at(*held, name);
    ASSERT_FALSE(created);
    EXPECT_TRUE(created.error().already_exists()) << created.error().text();
  }
  EXPECT_FALSE(fs::exists(dir / "target"));
  EXPECT_EQ(read_text(dir / "taken"), "old");

  auto fresh = create_new_file_at(*held, "fresh");
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(write_file_bytes(*fresh, "new bytes"));
  ASSERT_TRUE(sync(*fresh));
  EXPECT_EQ(read_text(dir / "fresh"), "new bytes");
}

// One flush of the file system that holds a folder; a handle that holds
// nothing is refused with the system's text instead of counting as flushed.
TEST(HeldDirectory, SyncsTheWholeFileSystemThroughAnyHandle) {
  TempDir dir;
  auto held = open_directory(dir.path());
  ASSERT_TRUE(held);
  auto fresh = create_new_file_at(*held, "fresh");
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(write_file_bytes(*fresh, "new bytes"));
  EXPECT_TRUE(sync_file_system(*held));
  EXPECT_TRUE(sync_file_system(*fresh));
  // A default UniqueFd holds no descriptor, so the call must fail with EBADF and not count as
  // flushed.
  auto none = sync_file_system(UniqueFd());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "Bad file descriptor (os error 9)");
}

TEST(HeldDirectory, RenameWithAndWithoutReplace) {
  TempDir dir;
  auto held = open_directory(dir.path());
  ASSERT_TRUE(held);
  write_text(dir / "a", "A");
  write_text(dir / "b", "B");

  // no_replace with an existing target fails with already_exists and leaves both files unchanged.
  auto refused = rename_at(*held, "a", *held, "b", RenameMode::no_replace);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().already_exists());
  EXPECT_EQ(read_text(dir / "a"), "A");
  EXPECT_EQ(read_text(dir / "b"), "B");

  ASSERT_TRUE(rename_at(*held, "a", *held, "c", RenameMode::no_replace));
  EXPECT_FALSE(fs::exists(dir / "a"));
  // With replace, "b" is overwritten by the former "a" and "c" no longer exists.
  ASSERT_TRUE(rename_at(*held, "c", *held, "b", RenameMode::replace));
  EXPECT_EQ(read_text(dir / "b"), "A");
  EXPECT_FALSE(fs::exists(dir / "c"));
}

TEST(HeldDirectory, UnlinkRemoveAndMake) {
  TempDir dir;
  auto held = open_directory(dir.path());
  ASSERT_TRUE(held);
  ASSERT_TRUE(make_directory_at(*held, "d"));
  EXPECT_TRUE(make_directory_at(*held, "d").error().already_exists());
  write_text(dir / "d" / "f", "x");
  fs::create_directory_symlink(dir / "d", dir / "l");

  // The folder still holds "f", so removal fails with ENOTEMPTY text.
  EXPECT_EQ(remove_directory_at(*held, "d").error().text(), "Directory not empty (os error 39)");
  ASSERT_TRUE(unlink_file_at(*held, "l"));  // the link itself, not what it names
  EXPECT_TRUE(fs::exists(dir / "d" / "f"));
  // The file inside is unlinked through a handle opened at "d", after which "d" is empty and can
  // be removed.
  auto sub = open_directory_at(*held, "d");
  ASSERT_TRUE(sub);
  ASSERT_TRUE(unlink_file_at(*sub, "f"));
  ASSERT_TRUE(remove_directory_at(*held, "d"));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(HeldDirectory, CreateDirectoriesMakesMissingLevelsButFollowsNoLink) {
  TempDir dir;
  auto made = open_or_create_directories(dir / "a" / "b" / "c");
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "c"));
  EXPECT_TRUE(open_or_create_directories(dir / "a" / "b" / "c"));  // existing is fine

  fs::create_directory(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", dir / "a" / "link");
  auto refused = open_or_create_directories(dir / "a" / "link" / "x");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().link_met());
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

TEST(Identity, SurvivesRenameAndChangesWhenRecreated) {
  TempDir dir;
  fs::create_directory(dir / "one");
  auto identity_of = [](const fs::path& path) {
    auto held = open_directory(path);
    EXPECT_TRUE(held) << path;
    return held ? file_identity(*held).value_or("?") : std::string("?");
  };
  const std::string first = identity_of(dir / "one");
  // The identity text must contain a ':', which also rules out the "?" fallback.
  EXPECT_NE(first.find(':'), std::string::npos);
  fs::rename(dir / "one", dir / "two");
  EXPECT_EQ(identity_of(dir / "two"), first);

  // A deleted and re-created folder must never count as the same one, even
  // where the file system hands out the same inode number again.
  for (int round = 0; round < 20; ++round) {
    fs::remove(dir / "two");
    fs::create_directory(dir / "two");
    EXPECT_NE(identity_of(dir / "two"), first);
  }
}

TEST(Identity, DetectsAMovedHeldDirectory) {
  TempDir dir;
  fs::create_directory(dir / "held");
  auto held = open_directory(dir / "held");
  ASSERT_TRUE(held);
  EXPECT_TRUE(verify_same_directory(*held, dir / "held"));
  fs::rename(dir / "held", dir / "moved");
  fs::create_directory(dir / "held");
  // The path now names a new folder, so comparing it with the held handle fails with ESTALE.
  auto stale = verify_same_directory(*held, dir / "held");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().text(), "Stale file handle (os error 116)");
  auto path = path_of(*held);
  ASSERT_TRUE(path);
  // The path is compared with canonical() because the temporary folder's own path may go through
  // links.
  EXPECT_EQ(*path, fs::canonical(dir / "moved"));
}

TEST(FreeSpace, MatchesTheFileSystem) {
  TempDir dir;
  auto held = open_directory(dir.path());
  ASSERT_TRUE(held);
  auto space = free_space(*held);
  ASSERT_TRUE(space);
  const auto expected = fs::space(dir.path()).available;
  // Other processes write meanwhile, so the two reads agree only roughly;
  // 1 GiB still tells available space from free space with the blocks
  // reserved for root (5% of a volume by default).
  EXPECT_LT(*space > expected ? *space - expected : expected - *space, std::uint64_t{1} << 30);
  // Also guards against a value of zero that would pass the rough comparison on a nearly full
  // disk.
  EXPECT_GT(*space, 0u);
}

TEST(DisplayPath, InvalidBytesBecomeReplacementCharacters) {
  const struct {
    std::string raw;
    std::string shown;
  } cases[] = {
      {"/plain/ascii", "/plain/ascii"},
      {"/caf\xC3\xA9", "/caf\xC3\xA9"},
      {"/bad\xFF/x", "/bad\xEF\xBF\xBD/x"},
      {"/cut\xE2\x82", "/cut\xEF\xBF\xBD"},
      {"/cut\xE2\x82/x", "/cut\xEF\xBF\xBD/x"},
      {"/overlong3\xE0\x80\xAF", "/overlong3\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"/four\xF0\x9F\x98\x80", "/four\xF0\x9F\x98\x80"},
      {"/overlong\xC0\xAF", "/overlong\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"/surrogate\xED\xA0\x80", "/surrogate\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  // Valid sequences pass through unchanged. In the expected outputs, each cut-off sequence
  // collapses to one replacement, while the overlong and surrogate cases get one replacement for
  // each input byte.
  for (const auto& c : cases) EXPECT_EQ(display_path(c.raw), c.shown) << c.raw;
}

}  // namespace
}  // namespace velmora::platform
