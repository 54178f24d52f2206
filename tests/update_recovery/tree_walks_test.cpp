/*
 * Tests the walks that check an installed resources tree against its signed file inventory: the
 * recovery walk (`walk_recovery_tree`, fed a `SignedMap` built from validated entries) and the
 * legacy check (`check_legacy_inventory`, fed the raw inventory JSON). One table of cases builds a
 * tree of signed files plus extras (unsigned files, folders, links, FIFOs, Python caches, odd
 * names) and runs both walks on the same tree, so each row shows where the two disagree. The
 * recovery walk also reports through caller-owned sets and a vector: the names it has seen, the
 * signed files it verified and the cache folders and files it accepted. Further tests cover
 * case-only duplicates, starting points below the root, a mount inside the tree, and
 * `split_at_pycache`.
 */
#include "update_recovery/files/tree_walks.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "fixtures/error_text.hpp"
#include "update_recovery/recovery_fixtures.hpp"
#include "update_state/inventory/inventory.hpp"

namespace velmora::update_recovery {
namespace {

namespace fs = std::filesystem;
using testing::TreeFile;
using velmora::testing::error_text;
using velmora::testing::TempDir;

const TreeFile kOs{"python/Lib/os.py", "import sys\n"};
const TreeFile kNested{"python/Lib/json/decoder.py", "pass\n"};
const TreeFile kServer{"app/server.js", "console.log(1)\n"};

// What lies on disk besides (or instead of) the signed files.
struct Extra {
  // Relative to the tree root; it may contain a backslash or bytes that are not UTF-8.
  std::string path;
  // Each kind is made by `make_extra`, which also creates any missing parent folders first.
  enum Kind { file, folder, link, fifo } kind = file;
  // Only `file` extras use this; the other kinds ignore it.
  std::string content = "x";
};

void make_extra(const fs::path& root, const Extra& extra) {
  const fs::path path = root / extra.path;
  fs::create_directories(path.parent_path());
  switch (extra.kind) {
    case Extra::file: velmora::testing::write_text(path, extra.content); break;
    case Extra::folder: fs::create_directories(path); break;
    // The link is absolute and points at a signed, intact file, so refusing it shows links are
    // refused whatever they point at.
    case Extra::link: fs::create_symlink(root / kServer.path, path); break;
    // The FIFO exists only to check that no walk opens it and blocks waiting for a writer.
    case Extra::fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
  }
}

struct WalkCase {
  const char* name;
  std::vector<TreeFile> signed_files;
  // Written before the extras, so an extra at the same path, such as the FIFO for `kServer`, fills
  // the spot a missing signed file leaves.
  std::vector<TreeFile> on_disk;  // signed files as they lie on disk (may differ or be missing)
  std::vector<Extra> extras;
  std::string recovery;  // expected message of the recovery walk ("" success)
  // Same convention as `recovery`: an empty string means the check must succeed.
  std::string legacy;    // expected message of check_legacy_inventory
  // Signed paths the recovery walk must report as verified; checked only when that walk succeeds.
  std::set<std::string> verified = {};
  // Accepted cache folders and files the recovery walk should list.
  std::vector<std::string> cache = {};
};

std::vector<WalkCase> walk_cases() {
  // Most rows sign the same two files, one outside `python` and one Python source that can have
  // caches.
  const std::vector<TreeFile> base = {kServer, kOs};
  return {
      {"intact tree", base, base, {}, "", "", {kServer.path, kOs.path}},
      {"signed file missing", base, {kServer}, {}, "", "Incomplete legacy inventory", {kServer.path}},
      {"signed file changed",
       base,
       {kServer, {kOs.path, "import sYs\n"}},
       {},
       "Update hash mismatch: ROOT/" + kOs.path,
       "Update hash mismatch: ROOT/" + kOs.path},
      {"signed file of another length",
       base,
       {kServer, {kOs.path, "x"}},
       {},
       "Update size mismatch: ROOT/python/Lib/os.py (expected 11 bytes, found 1)",
       "Update size mismatch: ROOT/python/Lib/os.py (expected 11 bytes, found 1)"},
      {"unsigned file",
       base,
       base,
       {{"app/extra.js"}},
       "Unexpected recovery inventory entry",
       "Unexpected legacy inventory entry"},
      {"empty folder above no signed file",
       base,
       base,
       {{"empty", Extra::folder}},
       "Unexpected recovery directory",
       "Unexpected legacy directory"},
      {"cache folder and caches of a signed source",
       base,
       base,
       {{"python/Lib/__pycache__/os.cpython-312.pyc"},
        {"python/Lib/__pycache__/os.cpython-312.opt-1.pyc"},
        {"python/Lib/__pycache__/os.cpython-312.opt-2.pyc"}},
       "",
       "",
       {kServer.path, kOs.path},
       // The folder first, then its files in listing order (checked as a set below).
       {"python/Lib/__pycache__", "python/Lib/__pycache__/os.cpython-312.opt-1.pyc",
        "python/Lib/__pycache__/os.cpython-312.opt-2.pyc", "python/Lib/__pycache__/os.cpython-312.pyc"}},
      {"cache of another interpreter",
       base,
       base,
       {{"python/Lib/__pycache__/os.cpython-311.pyc"}},
       "Unexpected recovery inventory entry",
       "Unexpected legacy inventory entry"},
      {"cache without a signed source",
       base,
       base,
       {{"python/Lib/__pycache__/gone.cpython-312.pyc"}},
       "Unsigned cache has no signed source",
       "Unexpected legacy inventory entry"},
      {"cache with an empty stem",
       base,
       base,
       {{"python/Lib/__pycache__/.cpython-312.pyc"}},
       "Unexpected recovery inventory entry",
       "Unexpected legacy inventory entry"},
      {"cache folder directly below python",
       base,
       base,
       {{"python/__pycache__", Extra::folder}},
       "Unexpected recovery directory",
       "Unexpected legacy directory"},
      {"cache folder outside python",
       base,
       base,
       {{"app/__pycache__", Extra::folder}},
       "Unexpected recovery directory",
       "Unexpected legacy directory"},
      {"cache folder inside a cache folder",
       base,
       base,
       {{"python/Lib/__pycache__/__pycache__", Extra::folder}},
       "Unexpected recovery cache directory",
       "Unexpected legacy directory"},
      {"cache folder whose sources lie only deeper",
       {kServer, kNested},
       {kServer, kNested},
       {{"python/Lib/__pycache__", Extra::folder}},
       "Unexpected recovery cache directory",
       ""},
      {"source signed in another case",
       {kServer, {"python/Lib/OS.PY", "x"}},
       {kServer, {"python/Lib/OS.PY", "x"}},
       {{"python/Lib/__pycache__", Extra::folder}},
       "Unexpected recovery cache directory",
       "Unexpected legacy directory"},
      {"cache whose source changed",
       base,
       {kServer, {kOs.path, "import sYs\n"}},
       {{"python/Lib/__pycache__/os.cpython-312.pyc"}},
       "Update hash mismatch: ROOT/" + kOs.path,
       "Update hash mismatch: ROOT/" + kOs.path},
      {"link in the tree",
       base,
       base,
       {{"app/link.js", Extra::link}},
       "Reparse update path: ROOT/app/link.js",
       "Reparse update path: ROOT/app/link.js"},
      {"unsigned FIFO",
       base,
       base,
       {{"app/pipe", Extra::fifo}},
       "Unexpected recovery inventory entry",
       "Unexpected legacy inventory entry"},
      {"FIFO in place of a signed file",
       base,
       {kOs},
       {{kServer.path, Extra::fifo}},
       "Not a regular file",
       "Not a regular file"},
      {"name holding a backslash",
       base,
       base,
       {{"app\\server.js"}},
       "Unsafe update path",
       "Unexpected legacy inventory entry"},
      {"name that is not UTF-8", base, base, {{"app/\xff.js"}}, "Non-Unicode recovery path", "Non-Unicode path"},
      {"reserved device name",
       base,
       base,
       {{"app/con.txt"}},
       "Unsafe Windows update path",
       "Unexpected legacy inventory entry"},
  };
}

// Only the first "ROOT" is replaced, which is enough because every expected message names one
// path.
std::string rooted(std::string text, const fs::path& root) {
  if (auto at = text.find("ROOT"); at != std::string::npos) text.replace(at, 4, root.string());
  return text;
}

TEST(TreeWalks, AcceptSignedFilesAndCachesAndNothingElse) {
  for (const WalkCase& c : walk_cases()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path root = dir / "resources";
    fs::create_directory(root);
    // Writing the on-disk files and building the inventory from `signed_files` are separate steps,
    // so a row can sign files that are changed or missing on disk.
    testing::write_tree(root, c.on_disk);
    for (const Extra& extra : c.extras) make_extra(root, extra);
    const base::JsonValue files = testing::inventory_of(c.signed_files);
    auto entries = update_state::validate_file_inventory(files, 20000);
    ASSERT_TRUE(entries) << entries.error();
    // The recovery walk takes the signed files as a map, while the legacy check below reads the
    // raw inventory JSON.
    const SignedMap signed_files = signed_map_of(*entries);

    std::set<std::string> seen;
    std::set<std::string> verified;
    std::vector<std::string> cache;
    // Starting from a failure means that a walk which never ran cannot pass for a success.
    Result<void> recovery = fail("not run");
    Result<void> legacy = fail("not run");
    // A FIFO in the tree must never be waited on.
    ASSERT_TRUE(testing::finishes_within(std::chrono::seconds(10), [&] {
      recovery = walk_recovery_tree(root, root, signed_files, seen, verified, cache);
      legacy = check_legacy_inventory(root, files);
    }));
    // "Not a regular file" is the tail of the open failure's text.
    const std::string recovery_text = error_text(recovery);
    if (c.recovery == "Not a regular file")
      EXPECT_TRUE(recovery_text.ends_with(c.recovery)) << recovery_text;
    else
      EXPECT_EQ(recovery_text, rooted(c.recovery, root));
    const std::string legacy_text = error_text(legacy);
    if (c.legacy == "Not a regular file")
      EXPECT_TRUE(legacy_text.ends_with(c.legacy)) << legacy_text;
    else
      EXPECT_EQ(legacy_text, rooted(c.legacy, root));
    // Once the recovery walk fails, its output sets may be partial, so they are compared only
    // after a success.
    if (!recovery) continue;
    EXPECT_EQ(verified, c.verified);
    EXPECT_EQ(std::set<std::string>(cache.begin(), cache.end()), std::set<std::string>(c.cache.begin(), c.cache.end()));
    // A cache folder is listed before anything inside it.
    if (!cache.empty()) {
      // Only the first entry is checked for order; the file entries after it follow directory
      // listing order.
      EXPECT_EQ(cache.front(), c.cache.front());
    }
  }
}

TEST(TreeWalks, LegacyAcceptsAListedCacheFileThroughItsSource) {
  TempDir dir;
  const fs::path root = dir / "resources";
  // The inventory lists this cache file, but its bytes on disk are never compared.
  const TreeFile cache{"python/Lib/__pycache__/os.cpython-312.pyc", "listed bytes"};
  testing::write_tree(root, {kServer, kOs});
  // On disk the cache holds other bytes than the inventory says: it counts through its source.
  testing::write_file(root / cache.path, "other bytes");
  // Passing with other bytes on disk shows that the listed cache file is accepted through its
  // intact source, not by its own digest.
  EXPECT_EQ(error_text(check_legacy_inventory(root, testing::inventory_of({kServer, kOs, cache}))), "");
  // Without the cache on disk, the listed cache file is missing.
  fs::remove(root / cache.path);
  EXPECT_EQ(error_text(check_legacy_inventory(root, testing::inventory_of({kServer, kOs, cache}))),
            "Incomplete legacy inventory");
}

// Only the recovery walk refuses two names in one folder that differ only in case.
TEST(TreeWalks, RecoveryRefusesNamesThatDifferOnlyInCase) {
  TempDir dir;
  const fs::path root = dir / "resources";
  // Both folders are signed, so whichever is listed second is the duplicate.
  const std::vector<TreeFile> tree = {{"Lib/a", "1"}, {"lib/b", "2"}};
  testing::write_tree(root, tree);
  const base::JsonValue files = testing::inventory_of(tree);
  auto entries = update_state::validate_file_inventory(files, 20000);
  ASSERT_TRUE(entries) << entries.error();
  std::set<std::string> seen;
  std::set<std::string> verified;
  std::vector<std::string> cache;
  EXPECT_EQ(error_text(walk_recovery_tree(root, root, signed_map_of(*entries), seen, verified, cache)),
            "Duplicate recovery path");
  // The walk fills `seen` as it goes, so after the failure `seen` still holds "lib".
  EXPECT_TRUE(seen.contains("lib"));
  // The legacy walk has no such test.
  EXPECT_EQ(error_text(check_legacy_inventory(root, files)), "");
}

TEST(TreeWalks, StartBelowTheRootOnly) {
  TempDir dir;
  const fs::path root = dir / "resources";
  testing::write_tree(root, {kServer});
  const base::JsonValue files = testing::inventory_of({kServer});
  auto entries = update_state::validate_file_inventory(files, 20000);
  ASSERT_TRUE(entries);
  const SignedMap signed_files = signed_map_of(*entries);
  // `found` collects what `walk_legacy_tree` finds; the recovery walk uses `seen`, `verified` and
  // `cache`.
  std::set<std::string> seen, verified, found;
  std::vector<std::string> cache;
  // The second argument is where the walk starts. It may lie below the root, and signed paths are
  // still taken relative to the root.
  EXPECT_TRUE(walk_recovery_tree(root, root / "app", signed_files, seen, verified, cache));
  EXPECT_EQ(verified, std::set<std::string>{kServer.path});
  // The start must lie at or below the root. Here it is above it, and the same holds for the
  // legacy walk below.
  EXPECT_EQ(error_text(walk_recovery_tree(root / "app", root, signed_files, seen, verified, cache)),
            "prefix not found");
  EXPECT_EQ(error_text(walk_legacy_tree(root / "app", dir.path(), signed_files, found)), "prefix not found");
}

// A mount inside the tree redirects like a link, even when the mounted folder
// holds exactly the signed files.
TEST(TreeWalks, RefuseAMountInsideTheTree) {
  TempDir dir;
  const fs::path root = dir / "resources";
  testing::write_tree(root, {kServer, kOs});
  const fs::path mount_point = root / "python";
  // Mounting needs privileges. Without them the test is skipped, before any unmount guard exists.
  if (::mount("none", mount_point.c_str(), "tmpfs", 0, nullptr) != 0) GTEST_SKIP() << "mounting is not allowed here";
  struct Unmount {
    fs::path path;
    // A lazy detach, so the tmpfs is unmounted at scope exit even when the test stops early or the
    // mount is busy.
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{mount_point};
  // Written after mounting, so the signed Python file lies inside the tmpfs and the mounted tree
  // holds exactly the signed bytes.
  testing::write_tree(root, {kOs});
  const base::JsonValue files = testing::inventory_of({kServer, kOs});
  auto entries = update_state::validate_file_inventory(files, 20000);
  ASSERT_TRUE(entries);
  std::set<std::string> seen, verified;
  std::vector<std::string> cache;
  EXPECT_EQ(error_text(walk_recovery_tree(root, root, signed_map_of(*entries), seen, verified, cache)),
            "Reparse update path: " + mount_point.string());
  EXPECT_EQ(error_text(check_legacy_inventory(root, files)), "Reparse update path: " + mount_point.string());
}

// The split happens at the last "/__pycache__/" and only where slashes surround it on both sides.
// It returns the parent path and the name after it.
TEST(SplitAtPycache, SplitsAtTheLastCacheFolder) {
  struct Case {
    const char* text;
    bool found;
    const char* before;
    const char* after;
  };
  const Case cases[] = {
      {"python/Lib/__pycache__/os.cpython-312.pyc", true, "python/Lib", "os.cpython-312.pyc"},
      {"a/__pycache__/b/__pycache__/c.pyc", true, "a/__pycache__/b", "c.pyc"},
      {"python/Lib/__pycache__", false, "", ""},
      {"__pycache__/x", false, "", ""},
      {"/__pycache__/", true, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parts = split_at_pycache(c.text);
    ASSERT_EQ(parts.has_value(), c.found);
    if (!parts) continue;
    EXPECT_EQ(parts->first, c.before);
    EXPECT_EQ(parts->second, c.after);
  }
}

}  // namespace
}  // namespace velmora::update_recovery
