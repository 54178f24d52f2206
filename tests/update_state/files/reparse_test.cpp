#include "update_state/files/reparse.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>

#include "fixtures/error_text.hpp"
#include "fixtures/hook_at.hpp"
#include "fixtures/temp_dir.hpp"
#include "update_state/files/child_process.hpp"

namespace velmora::update_state {
namespace {

namespace fs = std::filesystem;
using velmora::testing::error_text;
using velmora::testing::read_text;
using velmora::testing::TempDir;
using velmora::testing::write_text;

std::string refused(const fs::path& path) { return "Reparse update path: " + path.string(); }

using velmora::testing::HookAt;

TEST(RejectReparsePath, NamesTheNearestLinkAndSkipsMissingEntries) {
  TempDir dir;
  fs::create_directories(dir / "real" / "sub");
  fs::create_directory_symlink(dir / "real", dir / "link");
  fs::create_symlink(dir / "nowhere", dir / "real" / "dangling");
  write_text(dir / "real" / "file", "x");
  fs::create_symlink(dir / "real" / "file", dir / "real" / "file-link");

  const struct {
    fs::path path;
    std::string error;  // empty: accepted
  } cases[] = {
      {dir / "real" / "sub", ""},
      {dir / "real" / "missing" / "deeper" / "file.json", ""},
      {dir / "real" / "file" / "below-a-file", ""},
      {dir / "link", refused(dir / "link")},
      {dir / "link" / "sub" / "missing", refused(dir / "link")},
      {dir / "link" / "", refused(dir / "link")},
      {dir / "real" / "dangling", refused(dir / "real" / "dangling")},
      {dir / "real" / "dangling" / "child", refused(dir / "real" / "dangling")},
      {dir / "real" / "file-link", refused(dir / "real" / "file-link")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto result = reject_reparse_path(c.path);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

TEST(DirectoryIdentity, KindsAndTexts) {
  TempDir dir;
  fs::create_directory(dir / "folder");
  write_text(dir / "file", "x");
  fs::create_directory_symlink(dir / "folder", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  EXPECT_EQ(directory_identity(dir / "file").error(), "Update identity is not a directory");
  EXPECT_EQ(directory_identity(dir / "fifo").error(), "Update identity is not a directory");
  EXPECT_EQ(directory_identity(dir / "absent").error(), "No such file or directory (os error 2)");
  EXPECT_EQ(directory_identity(dir / "link").error(), refused(dir / "link"));
  EXPECT_EQ(directory_identity(dir / "link" / "x").error(), refused(dir / "link"));

  auto identity = directory_identity(dir / "folder");
  ASSERT_TRUE(identity) << identity.error();
  EXPECT_NE(identity->find(':'), std::string::npos);
}

TEST(DirectoryIdentity, SameAfterRenameDifferentAfterRecreate) {
  TempDir dir;
  fs::create_directory(dir / "a");
  const std::string original = directory_identity(dir / "a").value();
  fs::rename(dir / "a", dir / "b");
  EXPECT_EQ(directory_identity(dir / "b").value(), original);
  fs::remove(dir / "b");
  fs::create_directory(dir / "b");
  EXPECT_NE(directory_identity(dir / "b").value(), original);
}

TEST(RejectReparseInTree, AcceptsPlainTreesAndNamesAnyLinkInside) {
  TempDir dir;
  fs::create_directory(dir / "empty");
  EXPECT_TRUE(reject_reparse_in_tree(dir / "empty"));

  fs::create_directories(dir / "tree" / "a" / "b");
  write_text(dir / "tree" / "a" / "b" / "file", "x");
  ASSERT_EQ(::mkfifo((dir / "tree" / "a" / "fifo").c_str(), 0600), 0);
  EXPECT_TRUE(reject_reparse_in_tree(dir / "tree"));

  fs::create_symlink(dir / "outside", dir / "tree" / "a" / "b" / "dangling");
  EXPECT_EQ(reject_reparse_in_tree(dir / "tree").error(), refused(dir / "tree" / "a" / "b" / "dangling"));

  write_text(dir / "plain-file", "x");
  EXPECT_EQ(reject_reparse_in_tree(dir / "plain-file").error(), "Not a directory (os error 20)");
  fs::create_directory_symlink(dir / "empty", dir / "link-to-empty");
  EXPECT_EQ(reject_reparse_in_tree(dir / "link-to-empty").error(), refused(dir / "link-to-empty"));
}

TEST(RemoveTree, RemovesPlainTreesAndTreatsOnlyMissingAsAbsent) {
  TempDir dir;
  EXPECT_TRUE(remove_tree(dir / "absent"));
  EXPECT_TRUE(remove_tree(dir / "absent" / "deeper"));

  fs::create_directories(dir / "tree" / "a" / "b");
  write_text(dir / "tree" / "a" / "b" / "file", "x");
  write_text(dir / "tree" / "top", "y");
  ASSERT_EQ(::mkfifo((dir / "tree" / "a" / "fifo").c_str(), 0600), 0);
  auto removed = remove_tree(dir / "tree");
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "tree")));

  write_text(dir / "file", "x");
  EXPECT_EQ(remove_tree(dir / "file").error(), "Not a directory (os error 20)");
  EXPECT_TRUE(fs::exists(dir / "file"));

  // A link at the path is refused, even one that leads nowhere.
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  EXPECT_EQ(remove_tree(dir / "dangling").error(), refused(dir / "dangling"));
}

TEST(RemoveTree, AnEntryThatCannotBeExaminedIsAnErrorNotAbsent) {
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::create_directories(dir / "locked" / "tree");
  fs::permissions(dir / "locked", fs::perms::owner_all);
  // Root may look everywhere; an unprivileged user may not look into "locked".
  auto outcome = velmora::testing::run_in_child(
      [&] {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 10;
        const std::string denied = "Permission denied (os error 13)";
        if (error_text(remove_tree(dir / "locked" / "tree")) != denied) return 1;
        if (error_text(reject_reparse_path(dir / "locked" / "tree")) != denied) return 2;
        return 0;
      },
      20);
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_TRUE(fs::is_directory(dir / "locked" / "tree"));
}

TEST(RemoveTree, ALinkAnywhereInsideFailsBeforeAnythingIsDeleted) {
  TempDir dir;
  fs::create_directory(dir / "canary");
  write_text(dir / "canary" / "sentinel", "keep");
  fs::create_directories(dir / "tree" / "a" / "b");
  write_text(dir / "tree" / "first", "1");
  write_text(dir / "tree" / "a" / "b" / "second", "2");
  fs::create_directory_symlink(dir / "canary", dir / "tree" / "a" / "b" / "link");

  EXPECT_EQ(remove_tree(dir / "tree").error(), refused(dir / "tree" / "a" / "b" / "link"));
  EXPECT_EQ(read_text(dir / "tree" / "first"), "1");
  EXPECT_EQ(read_text(dir / "tree" / "a" / "b" / "second"), "2");
  EXPECT_EQ(read_text(dir / "canary" / "sentinel"), "keep");
}

TEST(RemoveTree, LinksPlantedAfterTheCheckAreDeletedNotFollowed) {
  TempDir dir;
  fs::create_directory(dir / "canary");
  write_text(dir / "canary" / "sentinel", "keep");
  fs::create_directories(dir / "tree" / "sub" / "deep");
  write_text(dir / "tree" / "sub" / "deep" / "file", "x");

  HookAt plant("remove_tree_checked", [&] {
    fs::create_directory_symlink(dir / "canary", dir / "tree" / "sub" / "planted-dir");
    fs::create_symlink(dir / "canary" / "sentinel", dir / "tree" / "planted-file");
    // A directory swapped for a link between the check and the deletion.
    fs::rename(dir / "tree" / "sub" / "deep", dir / "moved-away");
    fs::create_directory_symlink(dir / "canary", dir / "tree" / "sub" / "deep");
  });
  auto removed = remove_tree(dir / "tree");
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "tree")));
  EXPECT_EQ(read_text(dir / "canary" / "sentinel"), "keep");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "canary"), fs::directory_iterator()), 1);
  EXPECT_EQ(read_text(dir / "moved-away" / "file"), "x");
}

TEST(RemoveTree, FifoInsideIsRemovedWithoutBeingOpened) {
  TempDir dir;
  fs::create_directories(dir / "tree" / "inner");
  ASSERT_EQ(::mkfifo((dir / "tree" / "inner" / "fifo").c_str(), 0600), 0);
  auto outcome = velmora::testing::run_in_child([&] { return remove_tree(dir / "tree") ? 0 : 1; }, 20);
  ASSERT_TRUE(outcome.finished) << "remove_tree hung on a FIFO";
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_FALSE(fs::exists(dir / "tree"));
}

// Mounts live in a private mount namespace of a child process, so nothing
// leaks into the machine. Exit code 77: mounting is not allowed here.
constexpr int kNoMounting = 77;

int with_private_mounts(const std::function<int()>& body) {
  if (::unshare(CLONE_NEWNS) != 0) return kNoMounting;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return kNoMounting;
  return body();
}

TEST(RemoveTree, NeverCrossesIntoAnotherMount) {
  TempDir dir;
  fs::create_directory(dir / "outside");
  write_text(dir / "outside" / "sentinel", "keep");
  fs::create_directories(dir / "tree" / "bind");
  fs::create_directories(dir / "tree" / "a" / "tmpfs");
  write_text(dir / "tree" / "file", "x");

  const fs::path bind_point = dir / "tree" / "bind";
  const fs::path tmpfs_point = dir / "tree" / "a" / "tmpfs";
  auto outcome = velmora::testing::run_in_child(
      [&] {
        return with_private_mounts([&] {
          if (::mount((dir / "outside").c_str(), bind_point.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return kNoMounting;
          // A bind mount of the same file system is crossed just the same.
          if (error_text(remove_tree(dir / "tree")) != refused(bind_point)) return 1;
          if (error_text(reject_reparse_in_tree(dir / "tree")) != refused(bind_point)) return 2;
          if (read_text(dir / "outside" / "sentinel") != "keep") return 3;
          if (read_text(dir / "tree" / "file") != "x") return 4;
          if (::umount(bind_point.c_str()) != 0) return 5;
          if (::mount("none", tmpfs_point.c_str(), "tmpfs", 0, nullptr) != 0) return kNoMounting;
          write_text(tmpfs_point / "inside", "other file system");
          if (error_text(remove_tree(dir / "tree")) != refused(tmpfs_point)) return 6;
          if (read_text(tmpfs_point / "inside") != "other file system") return 7;
          return 0;
        });
      },
      60);
  ASSERT_TRUE(outcome.finished);
  if (outcome.exit_code == kNoMounting) GTEST_SKIP() << "this machine does not allow mounting";
  EXPECT_EQ(outcome.exit_code, 0);
}

TEST(RemoveTree, AMountAppearingAfterTheCheckIsNotEntered) {
  TempDir dir;
  fs::create_directory(dir / "outside");
  write_text(dir / "outside" / "sentinel", "keep");
  fs::create_directories(dir / "tree" / "later");

  auto outcome = velmora::testing::run_in_child(
      [&] {
        return with_private_mounts([&] {
          bool mounted = false;
          HookAt mount_now("remove_tree_checked", [&] {
            mounted =
                ::mount((dir / "outside").c_str(), (dir / "tree" / "later").c_str(), nullptr, MS_BIND, nullptr) == 0;
          });
          auto removed = remove_tree(dir / "tree");
          if (!mounted) return kNoMounting;
          if (error_text(removed) != "Device or resource busy (os error 16)") return 1;
          if (read_text(dir / "outside" / "sentinel") != "keep") return 2;
          return 0;
        });
      },
      60);
  ASSERT_TRUE(outcome.finished);
  if (outcome.exit_code == kNoMounting) GTEST_SKIP() << "this machine does not allow mounting";
  EXPECT_EQ(outcome.exit_code, 0);
}

}  // namespace
}  // namespace velmora::update_state
