#include "update_recovery/sealed_backup.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "fixtures/error_text.hpp"
#include "platform/files.hpp"
#include "update_recovery/copy_workers.hpp"
#include "update_recovery/recovery_fixtures.hpp"

namespace velmora::update_recovery {
namespace {

namespace fs = std::filesystem;
using testing::TreeFile;
using velmora::testing::error_text;
using velmora::testing::TempDir;
using velmora::testing::write_text;

const std::vector<TreeFile> kBackup = {
    {"resources/app/server.js", "console.log(1)\n"},
    {"resources/app/page.html", "<p>hi</p>"},
    {"zelko-agent", "ELF executable"},
    {"empty", ""},
};

TEST(SealBackup, HoldsAFreshCopyAndItsFolders) {
  TempDir dir;
  testing::write_tree(dir / "live", kBackup);
  const JsonValue files = testing::inventory_of(kBackup);
  auto plan = plan_trusted_copy(dir / "live", files, std::nullopt);
  ASSERT_TRUE(plan) << plan.error();
  ASSERT_TRUE(copy_tree_with_workers(plan->jobs, dir / "backup", files));
  auto seal = seal_backup(dir / "backup", files);
  ASSERT_TRUE(seal) << seal.error();
  // For the first file every folder up to "/", then the file; later files add
  // only the folders not held yet, then themselves.
  std::size_t depth = 0;
  for (fs::path p = (dir / "backup" / "resources" / "app"); p != p.root_path(); p = p.parent_path()) ++depth;
  // The folders of the first file up to "/" and the file, then the other three files.
  ASSERT_EQ(seal->handles.size(), (depth + 1) + 1 + 3);
  auto held = platform::entry_info(seal->handles[depth + 1]);
  auto at_path = platform::entry_info(dir / "backup" / "resources/app/server.js");
  ASSERT_TRUE(held && at_path);
  EXPECT_EQ(held->kind, platform::EntryKind::regular);
  EXPECT_EQ(held->inode, at_path->inode);
}

TEST(SealBackup, RefusesABackupThatChanged) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& backup)> change;
    std::string expected;
  };
  const Case cases[] = {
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
         fs::remove(b / "empty");
         ::mkfifo((b / "empty").c_str(), 0600);
       },
       "Sealed backup size/type mismatch"},
      {"a link in place of a file",
       [](const fs::path& b) {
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path backup = dir / "backup";
    testing::write_tree(backup, kBackup);
    c.change(backup);
    Result<SealedBackup> seal = fail("not run");
    ASSERT_TRUE(testing::finishes_within(std::chrono::seconds(10),
                                         [&] { seal = seal_backup(backup, testing::inventory_of(kBackup)); }));
    std::string expected = c.expected;
    if (auto at = expected.find("BACKUP"); at != std::string::npos) expected.replace(at, 6, backup.string());
    EXPECT_EQ(error_text(seal), expected);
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
  if (::mount((dir / "outside").c_str(), bound.c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "mounting is not allowed here";
  struct Unmount {
    fs::path path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  };
  {
    Unmount unbind{bound};
    EXPECT_EQ(error_text(seal_backup(backup, testing::inventory_of(kBackup))), "Reparse sealed backup");
  }
  const fs::path folder = backup / "resources";
  ASSERT_EQ(::mount("none", folder.c_str(), "tmpfs", 0, nullptr), 0);
  Unmount unmount{folder};
  testing::write_tree(backup, kBackup);
  EXPECT_EQ(error_text(seal_backup(backup, testing::inventory_of(kBackup))),
            "Reparse update path: " + (backup / "resources/app").string());
}

TEST(SealBackup, ChecksTheInventoryFirst) {
  TempDir dir;
  EXPECT_EQ(error_text(seal_backup(dir.path(), JsonValue(JsonList{}))), "File count limit");
  EXPECT_EQ(error_text(seal_backup(dir.path(), testing::inventory_of({{"a/../b", "x"}}))),
            "Unsafe Windows update path");
}

}  // namespace
}  // namespace velmora::update_recovery
