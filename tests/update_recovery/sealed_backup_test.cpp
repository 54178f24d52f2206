/*
 * Tests that seal_backup holds a backup tree against an inventory, and that check_sealed_backup
 * later notices changes to it. Each test writes a tree, builds its inventory from the same file
 * list, and seals it. A seal holds directory handles for the backup folder and each folder above
 * it, plus one recorded identity per listed file. In the BackupChange tables, a change is made
 * either after sealing, where check_sealed_backup must report it, or before, where seal_backup
 * must refuse it. Other tests cover a 20,000-file inventory under a lowered descriptor limit,
 * which wrong file is reported, mounts inside the backup, and inventory checks.
 */
#include "update_recovery/copy/sealed_backup.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "fixtures/error_text.hpp"
#include "platform/files/files.hpp"
#include "update_recovery/copy/copy_workers.hpp"
#include "update_recovery/files/identity.hpp"
#include "update_recovery/recovery_fixtures.hpp"

namespace velmora::update_recovery {
namespace {

namespace fs = std::filesystem;
using testing::TreeFile;
using velmora::testing::error_text;
using velmora::testing::TempDir;
using velmora::testing::write_text;

// Four files: nested paths make the seal walk folders, and "empty" covers a zero-length file.
const std::vector<TreeFile> kBackup = {
    {"resources/app/server.js", "console.log(1)\n"},
    {"resources/app/page.html", "<p>hi</p>"},
    {"zelko-agent", "ELF executable"},
    {"empty", ""},
};

// A change made to a backup and the text it must lead to; "BACKUP" in the
// text stands for the backup's path.
struct BackupChange {
  const char* name;
  std::function<void(const fs::path& backup)> change;
  std::string expected;

  // Only the first "BACKUP" is replaced; 6 is its length. For a backup at /t/backup, "Sealed
  // backup moved: BACKUP" becomes "Sealed backup moved: /t/backup". A text without the
  // placeholder, including "" for cases that expect no error, comes back unchanged.
  std::string expected_at(const fs::path& backup) const {
    std::string text = expected;
    if (auto at = text.find("BACKUP"); at != std::string::npos) text.replace(at, 6, backup.string());
    return text;
  }
};

TEST(SealBackup, HoldsTheBackupFolderAndRecordsEachFile) {
  TempDir dir;
  testing::write_tree(dir / "live", kBackup);
  const JsonValue files = testing::inventory_of(kBackup);
  // The backup is produced by planning and running a worker copy from "live" to "backup", so the
  // seal runs on a copied tree rather than one written directly.
  auto plan = plan_trusted_copy(dir / "live", files, std::nullopt);
  ASSERT_TRUE(plan) << plan.error();
  ASSERT_TRUE(copy_tree_with_workers(plan->jobs, dir / "backup", files));
  auto seal = seal_backup(dir / "backup", files);
  ASSERT_TRUE(seal) << seal.error();
  // The backup folder and every folder above it up to "/", nearest first;
  // no descriptor per file.
  std::vector<fs::path> expected_folders;
  // The loop walks parent_path until it reaches the root and pushes "/" before stopping. For
  // /tmp/d/backup it collects backup, d, tmp and / in that order, which means four handles.
  for (fs::path p = dir / "backup";; p = p.parent_path()) {
    expected_folders.push_back(p);
    if (p == p.root_path()) break;
  }
  ASSERT_EQ(seal->handles.size(), expected_folders.size());
  for (std::size_t i = 0; i < expected_folders.size(); ++i) {
    auto held = platform::entry_info(seal->handles[i]);
    auto at_path = platform::entry_info(expected_folders[i]);
    ASSERT_TRUE(held && at_path) << expected_folders[i];
    EXPECT_EQ(held->kind, platform::EntryKind::directory);
    // Matching inodes shows that each handle is the folder now at that path, not just some
    // directory.
    EXPECT_EQ(held->inode, at_path->inode) << expected_folders[i];
  }
  // Each listed file in inventory order, with the identity of the file there.
  ASSERT_EQ(seal->files.size(), kBackup.size());
  for (std::size_t i = 0; i < kBackup.size(); ++i) {
    EXPECT_EQ(seal->files[i].path, kBackup[i].path);
    // With value_or("?"), a failed identity read becomes a failed comparison instead of a
    // dereference of an empty result.
    EXPECT_EQ(seal->files[i].identity, recovery_identity(dir / "backup" / kBackup[i].path).value_or("?"));
  }
  // A seal checked straight after it is made yields no error text.
  EXPECT_EQ(error_text(check_sealed_backup(*seal)), "");
}

// After the seal, the same bytes put in place of a sealed file, or the
// backup folder moved, is noticed; an unlisted file added is not a change.
TEST(SealBackup, CheckNoticesAReplacedFileOrAMovedBackup) {
  // Each case seals a fresh tree first and then changes it, so only check_sealed_backup sees the
  // change.
  const BackupChange cases[] = {
      {"unchanged", [](const fs::path&) {}, ""},
      {"an unlisted file added", [](const fs::path& b) { write_text(b / "resources/extra", "x"); }, ""},
      {"a copy in place of a file",
       [](const fs::path& b) {
         // Copying and then renaming keeps the name and the bytes but puts a new file object at
         // the path, so only its identity differs.
         fs::copy_file(b / "zelko-agent", b / "copy");
         fs::rename(b / "copy", b / "zelko-agent");
       },
       "Sealed backup replaced: BACKUP/zelko-agent"},
      {"a file removed", [](const fs::path& b) { fs::remove(b / "resources/app/page.html"); },
       "Sealed backup replaced: BACKUP/resources/app/page.html"},
      {"the backup folder moved and a copy put at its place",
       [](const fs::path& b) {
         // After the move and the recursive copy back, identical content sits at the same path,
         // yet the expected text is "moved" because the folder itself is another object.
         fs::rename(b, b.string() + ".moved");
         fs::copy(b.string() + ".moved", b, fs::copy_options::recursive);
       },
       "Sealed backup moved: BACKUP"},
  };
  for (const BackupChange& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path backup = dir / "backup";
    testing::write_tree(backup, kBackup);
    // Here the tree is written directly and sealed, with no copy step.
    auto seal = seal_backup(backup, testing::inventory_of(kBackup));
    ASSERT_TRUE(seal) << seal.error();
    c.change(backup);
    EXPECT_EQ(error_text(check_sealed_backup(*seal)), c.expected_at(backup));
  }
}

// The soft limit on open descriptors most machines start programs with.
class SoftDescriptorLimit {
 public:
  // Only the soft limit changes. It is capped at the saved hard limit because setrlimit rejects a
  // soft limit above the hard one.
  explicit SoftDescriptorLimit(rlim_t soft) {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min(soft, saved_.rlim_max);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  // The saved limits are restored on destruction, so later tests run with the original limit.
  ~SoftDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  SoftDescriptorLimit(const SoftDescriptorLimit&) = delete;
  SoftDescriptorLimit& operator=(const SoftDescriptorLimit&) = delete;

 private:
  rlimit saved_{};
};

// A backup of the largest inventory allowed, in many folders, seals under
// the usual soft limit of 1,024 descriptors.
TEST(SealBackup, SealsTheLargestInventoryUnderTheUsualDescriptorLimit) {
  TempDir dir;
  const fs::path backup = dir / "backup";
  std::vector<TreeFile> tree;
  // Each file i goes to pkg i%50 and mod i%1500; since 1,500 is a multiple of 50, each mod folder
  // sits under exactly one pkg. For example, i = 1,523 lands at lib/pkg23/mod23/f1523. That makes
  // 50 pkg folders, 1,500 mod folders and 20,000 files, each holding its own number.
  tree.reserve(20'000);
  for (int i = 0; i < 20'000; ++i)
    tree.push_back({"lib/pkg" + std::to_string(i % 50) + "/mod" + std::to_string(i % 1'500) + "/f" + std::to_string(i),
                    std::to_string(i)});
  testing::write_tree(backup, tree);
  const JsonValue files = testing::inventory_of(tree);
  // The limit is lowered only after the tree is written, so only sealing runs under 1,024
  // descriptors. That is fewer than the tree's 1,551 folders, let alone its files.
  SoftDescriptorLimit limit(1'024);
  auto seal = seal_backup(backup, files);
  ASSERT_TRUE(seal) << seal.error();
  EXPECT_EQ(seal->files.size(), tree.size());
  // Fewer than 64 handles means only the folders from the backup up to "/" are held, not the
  // folders inside it.
  EXPECT_LT(seal->handles.size(), 64u);
}

// When several files are wrong, the text is that of the first in inventory
// order, however the hashing threads happened to run.
TEST(SealBackup, ReportsTheFirstWrongFileInInventoryOrder) {
  TempDir dir;
  const fs::path backup = dir / "backup";
  std::vector<TreeFile> tree;
  // File i holds 1,000+i copies of 'a', so every file has a distinct length.
  for (int i = 0; i < 64; ++i) tree.push_back({"f" + std::to_string(i), std::string(1'000 + i, 'a')});
  testing::write_tree(backup, tree);
  // f40 keeps its length of 1,040 but gets other bytes, so only its hash differs; f50 changes
  // length.
  write_text(backup / "f40", std::string(1'040, 'b'));  // same length, other bytes
  write_text(backup / "f50", "short");
  // f40 comes before f50 in inventory order, so the hash text is reported. Once f7 is shortened,
  // it is the first wrong file and the size/type text wins.
  EXPECT_EQ(error_text(seal_backup(backup, testing::inventory_of(tree))), "Sealed backup hash mismatch");
  write_text(backup / "f7", "short");
  EXPECT_EQ(error_text(seal_backup(backup, testing::inventory_of(tree))), "Sealed backup size/type mismatch");
}

TEST(SealBackup, RefusesABackupThatChanged) {
  // Unlike the earlier table, each change happens before sealing, so seal_backup itself must
  // refuse the tree.
  const BackupChange cases[] = {
      {"unchanged", [](const fs::path&) {}, ""},
      {"an unlisted file beside the listed ones", [](const fs::path& b) { write_text(b / "resources/extra", "x"); },
       ""},
      {"other bytes", [](const fs::path& b) { write_text(b / "zelko-agent", "ELF EXECUTABLE"); },
       "Sealed backup hash mismatch"},
      {"other length", [](const fs::path& b) { write_text(b / "zelko-agent", "ELF"); },
       "Sealed backup size/type mismatch"},
      {"a folder in place of a file",
       [](const fs::path& b) {
         fs::remove(b / "empty");
         fs::create_directory(b / "empty");
       },
       "Sealed backup size/type mismatch"},
      {"a FIFO in place of a file",
       [](const fs::path& b) {
         // A FIFO at a listed path; the time limit below turns a blocked open into a failure
         // instead of a stall.
         fs::remove(b / "empty");
         ::mkfifo((b / "empty").c_str(), 0600);
       },
       "Sealed backup size/type mismatch"},
      {"a link in place of a file",
       [](const fs::path& b) {
         // In both link cases the expected text names the link's own path, whether the link points
         // to a file or a folder.
         fs::rename(b / "zelko-agent", b / "real");
         fs::create_symlink(b / "real", b / "zelko-agent");
       },
       "Reparse update path: BACKUP/zelko-agent"},
      {"a linked folder",
       [](const fs::path& b) {
         fs::rename(b / "resources", b / "real");
         fs::create_directory_symlink(b / "real", b / "resources");
       },
       "Reparse update path: BACKUP/resources"},
      {"a file removed", [](const fs::path& b) { fs::remove(b / "resources/app/page.html"); },
       "No such file or directory (os error 2)"},
  };
  for (const BackupChange& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path backup = dir / "backup";
    testing::write_tree(backup, kBackup);
    c.change(backup);
    // Starting from a failure means a run that never assigns seal still leaves a non-empty error
    // text.
    Result<SealedBackup> seal = fail("not run");
    // Each case gets 10 seconds to finish.
    ASSERT_TRUE(testing::finishes_within(std::chrono::seconds(10),
                                         [&] { seal = seal_backup(backup, testing::inventory_of(kBackup)); }));
    EXPECT_EQ(error_text(seal), c.expected_at(backup));
  }
}

// Another file system inside the backup, even one holding the listed bytes,
// is refused like a link.
TEST(SealBackup, RefusesMountsInsideTheBackup) {
  TempDir dir;
  const fs::path backup = dir / "backup";
  testing::write_tree(backup, kBackup);
  write_text(dir / "outside", "ELF executable");
  const fs::path bound = backup / "zelko-agent";
  // A bind mount needs privileges, so the test is skipped where mounting is refused.
  if (::mount((dir / "outside").c_str(), bound.c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "mounting is not allowed here";
  struct Unmount {
    fs::path path;
    // MNT_DETACH detaches the mount even if something still uses it, so cleanup does not fail on a
    // busy mount.
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  };
  {
    Unmount unbind{bound};
    // The bound file holds exactly the listed bytes, yet it is still refused. The inner scope
    // unbinds it before the tmpfs part.
    EXPECT_EQ(error_text(seal_backup(backup, testing::inventory_of(kBackup))), "Reparse sealed backup");
  }
  const fs::path folder = backup / "resources";
  // The tmpfs mount hides the original resources contents, so the tree is written again onto the
  // new file system. The refusal then names resources/app, the first folder below the mount point.
  ASSERT_EQ(::mount("none", folder.c_str(), "tmpfs", 0, nullptr), 0);
  Unmount unmount{folder};
  testing::write_tree(backup, kBackup);
  EXPECT_EQ(error_text(seal_backup(backup, testing::inventory_of(kBackup))),
            "Reparse update path: " + (backup / "resources/app").string());
}

TEST(SealBackup, ChecksTheInventoryFirst) {
  TempDir dir;
  // Both refusals come from the inventory alone: an empty list hits the count limit and a ".."
  // path is unsafe, while the folder is empty.
  EXPECT_EQ(error_text(seal_backup(dir.path(), JsonValue(JsonList{}))), "File count limit");
  EXPECT_EQ(error_text(seal_backup(dir.path(), testing::inventory_of({{"a/../b", "x"}}))),
            "Unsafe Windows update path");
}

}  // namespace
}  // namespace velmora::update_recovery
