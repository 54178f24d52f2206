/*
 * Exercises verify_inventory_tree, walk_inventory_tree and verify_update_file against releases
 * written into a temporary folder. Each table case writes kRelease under a fresh root, lets a
 * disturb callback damage the disk, and builds the inventory from the untouched kRelease. It then
 * compares the returned error text exactly, after putting the real root path in for "{root}".
 * Separate tests check that inventory order does not change acceptance, how failures of the root
 * itself are named, that the earliest faulty entry wins on every run, that mounts count as
 * redirections, and that walk faults win over file faults. The file cases check the size, digest
 * and entry-member rules for one file.
 */
#include "update_state/inventory/tree.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/encoding/sha256.hpp"
#include "fixtures/temp_dir.hpp"
#include "update_state/inventory/inventory_fixtures.hpp"

namespace velmora::update_state {
namespace {

namespace fs = std::filesystem;

// An empty expected error marks a case that must succeed; the parameterized tests check
// error.empty() rather than comparing against this pointer.
constexpr const char* kOk = "";

// A temporary folder with the tree's root inside it, so that tests can also
// place links and files beside the root.
class TempTree {
 public:
  // root_ is built from dir_, which works only because dir_ is declared first and so is
  // constructed first; swapping the two members would read an unbuilt TempDir. base() is the
  // parent folder, where tests put links such as linked-root and self.
  TempTree() : root_(dir_ / "root") { fs::create_directory(root_); }
  const fs::path& base() const { return dir_.path(); }
  const fs::path& root() const { return root_; }

 private:
  velmora::testing::TempDir dir_;
  fs::path root_;
};

// Missing parent folders are created first, so nested release paths like app/assets/logo.png can
// be written into an empty root; the same call also overwrites an existing file, which the disturb
// callbacks rely on.
void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  velmora::testing::write_text(path, content);
}

// Puts a symbolic link to `target` where a file or folder of the release was.
void replace_by_link(const fs::path& at, const fs::path& target) {
  // remove_all clears a whole folder such as node before the link takes its name; create_symlink
  // fails when the name still exists.
  fs::remove_all(at);
  fs::create_symlink(target, at);
}

// A listed file: its path, and the content whose size and digest the entry carries.
struct Listed {
  std::string path;
  std::string content;
};

// Builds the inventory from the same Listed list that write_listed puts on disk: one file_entry
// per file, in vector order, carrying the byte size and the SHA-256 hex of the content. Reordering
// the vector reorders the entries, which the order tests depend on.
base::JsonValue inventory_of(const std::vector<Listed>& files) {
  base::JsonList entries;
  for (const Listed& file : files)
    entries.push_back(testing::file_entry(file.path, file.content.size(), base::sha256_hex(file.content)));
  return base::JsonValue(std::move(entries));
}

void write_listed(const fs::path& root, const std::vector<Listed>& files) {
  for (const Listed& file : files) write_file(root / file.path, file.content);
}

// The release every tree case starts from: a top-level file, nested folders, a 70000-byte file, an
// empty file, and a 200000-byte file alone in node/bin, so removing it leaves a listed folder
// empty.
const std::vector<Listed> kRelease = {
    {"server.js", "console.log('hi')\n"},
    {"app/index.html", "<!doctype html>"},
    {"app/assets/logo.png", std::string(70000, '\x89')},
    {"app/empty.txt", ""},
    {"node/bin/node", std::string(200000, 'n')},
};

struct TreeCase {
  // Also becomes the gtest instance name through the naming lambda, so it may only hold letters,
  // digits and underscores.
  std::string name;
  // Changes the disk after the release was written: what is wrong with it.
  std::function<void(const fs::path& root)> disturb;
  // The error; "{root}" stands for the tree's root path.
  std::string error;
  friend void PrintTo(const TreeCase& c, std::ostream* os) { *os << c.name; }
};

std::string with_root(std::string text, const fs::path& root) {
  const std::string marker = "{root}";
  // Every occurrence of the marker is replaced, not just the first; the search starts again from
  // the beginning after each replacement.
  for (std::size_t at; (at = text.find(marker)) != std::string::npos;) text.replace(at, marker.size(), root.string());
  return text;
}

std::vector<TreeCase> tree_cases() {
  // The expected texts show which check fires: an unlisted folder reports an unexpected directory,
  // an unlisted or renamed file an unexpected entry, an absent listed file an incomplete
  // inventory, and links, size and digest faults name the full path. Names are compared byte for
  // byte, so a change of letter case alone is a mismatch.
  return {
      {"exact", [](const fs::path&) {}, kOk},
      {"extra_empty_folder", [](const fs::path& r) { fs::create_directory(r / "cache"); },
       "Unexpected update directory"},
      {"extra_nested_folder", [](const fs::path& r) { fs::create_directory(r / "app/extra"); },
       "Unexpected update directory"},
      {"extra_file_in_listed_folder", [](const fs::path& r) { write_file(r / "app/x.js", "x"); },
       "Unexpected update inventory entry"},
      {"file_other_case", [](const fs::path& r) { fs::rename(r / "server.js", r / "Server.js"); },
       "Unexpected update inventory entry"},
      {"folder_other_case", [](const fs::path& r) { fs::rename(r / "node", r / "Node"); },
       "Unexpected update directory"},
      {"missing_file", [](const fs::path& r) { fs::remove(r / "app/index.html"); }, "Incomplete update inventory"},
      {"missing_file_empty_folder", [](const fs::path& r) { fs::remove(r / "node/bin/node"); },
       "Incomplete update inventory"},
      {"link_to_file_inside", [](const fs::path& r) { replace_by_link(r / "server.js", "app/index.html"); },
       "Reparse update path: {root}/server.js"},
      {"link_to_folder_inside", [](const fs::path& r) { replace_by_link(r / "node", "app"); },
       "Reparse update path: {root}/node"},
      {"dangling_link_listed_name", [](const fs::path& r) { replace_by_link(r / "app/empty.txt", "nowhere"); },
       "Reparse update path: {root}/app/empty.txt"},
      {"one_byte_longer", [](const fs::path& r) { write_file(r / "app/index.html", "<!doctype html>!"); },
       "Update size mismatch: {root}/app/index.html (expected 15 bytes, found 16)"},
      {"empty_file_grew", [](const fs::path& r) { write_file(r / "app/empty.txt", "x"); },
       "Update size mismatch: {root}/app/empty.txt (expected 0 bytes, found 1)"},
      {"same_length_other_content", [](const fs::path& r) { write_file(r / "app/index.html", "<!DOCTYPE html>"); },
       "Update hash mismatch: {root}/app/index.html"},
      {"last_byte_of_large_file",
       [](const fs::path& r) { write_file(r / "node/bin/node", std::string(199999, 'n') + "N"); },
       "Update hash mismatch: {root}/node/bin/node"},
      // A backslash is part of a name here, never a separator.
      {"backslash_file_name",
       [](const fs::path& r) {
         // The listed file is removed first. On POSIX the name with a backslash is a single file
         // at the root, so the tree then has an unlisted entry and also lacks a listed one, and
         // the unlisted entry is what gets reported.
         fs::remove(r / "app/index.html");
         write_file(r / "app\\index.html", "<!doctype html>");
       },
       "Unexpected update inventory entry"},
      {"backslash_folder_name", [](const fs::path& r) { fs::rename(r / "node", r / "node\\bin"); },
       "Unexpected update directory"},
      {"non_unicode_name", [](const fs::path& r) { write_file(r / "app/\xff.js", "x"); }, "Non-Unicode path"},
      {"unlisted_fifo", [](const fs::path& r) { ASSERT_EQ(::mkfifo((r / "pipe").c_str(), 0600), 0); },
       "Unexpected update inventory entry"},
      // Listed names that are not regular files fail without being read (a
      // FIFO would block a read for ever).
      {"listed_fifo",
       [](const fs::path& r) {
         // The regular file has to go before mkfifo, which fails on an existing name; an ASSERT
         // inside the lambda only returns from the lambda, and the recorded failure still fails
         // the test.
         fs::remove(r / "app/empty.txt");
         ASSERT_EQ(::mkfifo((r / "app/empty.txt").c_str(), 0600), 0);
       },
       "{root}/app/empty.txt: Not a regular file"},
      {"listed_name_is_folder",
       [](const fs::path& r) {
         // A folder under a listed file's name is caught by the walk as an unexpected directory,
         // not as a file of the wrong type.
         fs::remove(r / "app/empty.txt");
         fs::create_directory(r / "app/empty.txt");
       },
       "Unexpected update directory"},
  };
}

class VerifyInventoryTree : public ::testing::TestWithParam<TreeCase> {};

TEST_P(VerifyInventoryTree, Table) {
  const TreeCase& c = GetParam();
  // A fresh temporary tree per case keeps one case's disturbance from reaching the next.
  TempTree tree;
  write_listed(tree.root(), kRelease);
  c.disturb(tree.root());
  auto result = verify_inventory_tree(tree.root(), inventory_of(kRelease));
  if (c.error.empty()) {
    EXPECT_TRUE(result.has_value()) << result.error();
  } else {
    ASSERT_FALSE(result.has_value());
    // ASSERT_FALSE comes first because calling error() on a success would be invalid.
    EXPECT_EQ(result.error(), with_root(c.error, tree.root()));
  }
}

// Instances are named by TreeCase::name, so a failure shows its case, for example
// Cases/VerifyInventoryTree.Table/missing_file.
INSTANTIATE_TEST_SUITE_P(Cases, VerifyInventoryTree, ::testing::ValuesIn(tree_cases()),
                         [](const auto& test_case) { return test_case.param.name; });

TEST(VerifyInventoryTree, InventoryOrderDoesNotMatter) {
  TempTree tree;
  write_listed(tree.root(), kRelease);
  // The reversed vector yields the same entries in reverse order; the tree must still be accepted.
  std::vector<Listed> reversed(kRelease.rbegin(), kRelease.rend());
  EXPECT_TRUE(verify_inventory_tree(tree.root(), inventory_of(reversed)).has_value());
}

TEST(VerifyInventoryTree, RootFailures) {
  TempTree tree;
  write_listed(tree.root(), kRelease);
  const base::JsonValue files = inventory_of(kRelease);

  // A root that does not exist yields the operating system's error text, with no path in front of
  // it.
  EXPECT_EQ(verify_inventory_tree(tree.base() / "absent", files).error(), "No such file or directory (os error 2)");
  // An empty inventory is refused with a count-limit error instead of being compared against the
  // non-empty tree.
  EXPECT_EQ(verify_inventory_tree(tree.root(), base::JsonValue(base::JsonList{})).error(), "File count limit");

  // The relative target resolves inside base(), so linked-root leads to the real root, yet it is
  // refused because the path asked about is itself a link.
  fs::create_directory_symlink("root", tree.base() / "linked-root");
  EXPECT_EQ(verify_inventory_tree(tree.base() / "linked-root", files).error(),
            "Reparse update path: " + (tree.base() / "linked-root").string());
  // A link above the root is named, not the root asked about.
  fs::create_directory_symlink(".", tree.base() / "self");
  // base/self/root reaches the real root through the self link, and the error names that link,
  // base/self.
  EXPECT_EQ(verify_inventory_tree(tree.base() / "self" / "root", files).error(),
            "Reparse update path: " + (tree.base() / "self").string());
}

TEST(VerifyInventoryTree, ReportsTheFirstBadFileInInventoryOrder) {
  // Many files, several wrong in different ways; whichever thread meets a
  // fault first, the answer is the fault of the earliest entry.
  TempTree tree;
  // 300 files spread over the folders d0 to d6; file i holds i*97 mod 5000 copies of one letter,
  // so d3/f3 is 291 bytes of 'd' and d5/f250 is 4250 bytes of 'q'.
  std::vector<Listed> files;
  for (int i = 0; i < 300; ++i)
    files.push_back({"d" + std::to_string(i % 7) + "/f" + std::to_string(i),
                     std::string(static_cast<std::size_t>(i) * 97 % 5000, static_cast<char>('a' + i % 26))});
  // 3 << 20 is 3145728 bytes; only its last byte is changed later, so its fault can only be seen
  // once all of it is hashed.
  files.push_back({"big", std::string(3 << 20, 'b')});
  write_listed(tree.root(), files);
  // Ten bytes in place of 291 gives a size fault; the other two rewrites keep the size and change
  // the content, so they give hash faults.
  write_file(tree.root() / "d3/f3", "wrong size");
  write_file(tree.root() / "big", std::string((3 << 20) - 1, 'b') + "c");
  write_file(tree.root() / "d5/f250", std::string(files[250].content.size(), '#'));

  std::vector<Listed> order = files;
  std::swap(order[0], order[250]);  // d5/f250 first, then d3/f3 at index 3
  // Twenty rounds are run because the threads may meet faults in any order; every round must still
  // name the earliest faulty entry.
  for (int round = 0; round < 20; ++round) {
    EXPECT_EQ(verify_inventory_tree(tree.root(), inventory_of(order)).error(),
              "Update hash mismatch: " + (tree.root() / "d5/f250").string());
  }
  std::swap(order[0], order[250]);
  // Moves the last entry, big, to the front; the faults of d3/f3 and d5/f250 come later.
  std::rotate(order.begin(), order.end() - 1, order.end());  // "big" first
  for (int round = 0; round < 20; ++round) {
    EXPECT_EQ(verify_inventory_tree(tree.root(), inventory_of(order)).error(),
              "Update hash mismatch: " + (tree.root() / "big").string());
  }
  // Rotating left by one undoes the rotation and restores the original order.
  std::rotate(order.begin(), order.begin() + 1, order.end());  // original order
  // In the original order, d3/f3 at index 3 is the first faulty entry: expected 3*97 = 291 bytes,
  // found the 10 bytes of "wrong size".
  const std::string expected = "Update size mismatch: " + (tree.root() / "d3/f3").string() + " (expected " +
                               std::to_string(files[3].content.size()) + " bytes, found 10)";
  for (int round = 0; round < 20; ++round)
    EXPECT_EQ(verify_inventory_tree(tree.root(), inventory_of(order)).error(), expected);
}

// A mount inside the tree is a redirection like a link, even when the
// mounted folder holds exactly the listed files.
TEST(VerifyInventoryTree, MountInsideTreeIsRefused) {
  TempTree tree;
  write_listed(tree.root(), kRelease);
  const fs::path mount_point = tree.root() / "app/assets";
  // Mounting needs privileges; without them the test is skipped rather than failed.
  if (::mount("none", mount_point.c_str(), "tmpfs", 0, nullptr) != 0) GTEST_SKIP() << "mounting is not allowed here";
  // The guard detaches the mount whenever the scope ends, including after a fatal assertion; its
  // return value is ignored, so a second unmount of a path that is no longer mounted does no harm.
  struct Unmount {
    fs::path path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{mount_point};
  // The listed content is written into the empty tmpfs, so size and digest match and only the
  // mount itself can be at fault.
  write_file(mount_point / "logo.png", std::string(70000, '\x89'));
  EXPECT_EQ(verify_inventory_tree(tree.root(), inventory_of(kRelease)).error(),
            "Reparse update path: " + mount_point.string());

  // A single file bound over a listed file is refused the same way.
  ::umount2(mount_point.c_str(), MNT_DETACH);
  write_file(tree.base() / "outside", "<!doctype html>");
  const fs::path bound = tree.root() / "app/index.html";
  // Binds a file from outside the root over app/index.html with identical content; it must be
  // refused as a redirection even though the bytes match.
  ASSERT_EQ(::mount((tree.base() / "outside").c_str(), bound.c_str(), nullptr, MS_BIND, nullptr), 0);
  Unmount unbind{bound};
  EXPECT_EQ(verify_inventory_tree(tree.root(), inventory_of(kRelease)).error(),
            "Reparse update path: " + bound.string());
}

TEST(VerifyInventoryTree, WalkFaultComesBeforeAnyHashFault) {
  TempTree tree;
  write_listed(tree.root(), kRelease);
  // server.js now differs in size and content, and an unlisted folder exists; the walk's error is
  // the one reported.
  write_file(tree.root() / "server.js", "tampered!!!!!!!!!!");
  fs::create_directory(tree.root() / "unexpected");
  EXPECT_EQ(verify_inventory_tree(tree.root(), inventory_of(kRelease)).error(), "Unexpected update directory");
}

TEST(WalkInventoryTree, CollectsListedEntriesOfASubfolder) {
  TempTree tree;
  write_listed(tree.root(), kRelease);
  const base::JsonValue files = inventory_of(kRelease);
  // The listed paths come back as a sorted set of slash-separated strings relative to the root.
  const PathSet listed = collect_sorted_names(files.as_list());
  EXPECT_EQ(listed, (PathSet{"app/assets/logo.png", "app/empty.txt", "app/index.html", "node/bin/node", "server.js"}));
  PathSet found;
  // The walk starts at the app subfolder but records the paths it finds relative to the root, and
  // it adds only entries below app.
  ASSERT_TRUE(walk_inventory_tree(tree.root(), tree.root() / "app", found, listed).has_value());
  EXPECT_EQ(found, (PathSet{"app/assets/logo.png", "app/empty.txt", "app/index.html"}));
}

struct FileCase {
  std::string name;
  std::string content;  // written at the path ("" and no_file: nothing written)
  // When true, nothing is written at the path, whatever content holds.
  bool no_file;
  base::JsonValue entry;
  std::string error;  // "{path}" stands for the file's path
  friend void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }
};

// Each entry names "f" rather than the real file.bin, so these cases also show that the entry's
// path is not compared.
base::JsonValue entry_for(const std::string& content) {
  return testing::file_entry("f", content.size(), base::sha256_hex(content));
}

// size_too_large uses 536870913, which is 2^29 + 1; it is refused with the same text as a size
// given as a string, even though the file itself is only 3 bytes.
std::vector<FileCase> file_cases() {
  return {
      {"matches", "abc", false, entry_for("abc"), kOk},
      {"empty", "", false, entry_for(""), kOk},
      {"absent", "", true, entry_for("abc"), "{path}: No such file or directory (os error 2)"},
      {"longer", "abcd", false, entry_for("abc"), "Update size mismatch: {path} (expected 3 bytes, found 4)"},
      {"shorter", "ab", false, entry_for("abc"), "Update size mismatch: {path} (expected 3 bytes, found 2)"},
      {"other_bytes", "abd", false, entry_for("abc"), "Update hash mismatch: {path}"},
      {"size_not_number", "abc", false, testing::with_member(entry_for("abc"), "size", base::JsonValue("3")),
       "Invalid number: size"},
      {"size_too_large", "abc", false,
       testing::with_member(entry_for("abc"), "size", base::JsonValue(std::uint64_t{536870913})),
       "Invalid number: size"},
      {"digest_missing", "abc", false, testing::without_member(entry_for("abc"), "sha256"), "Missing string: sha256"},
      // Only size and sha256 are read: the path and object fields may be anything.
      {"only_size_and_digest", "abc", false,
       base::JsonValue(base::JsonObject{{"size", std::uint64_t{3}}, {"sha256", base::sha256_hex("abc")}}), kOk},
  };
}

class VerifyUpdateFile : public ::testing::TestWithParam<FileCase> {};

TEST_P(VerifyUpdateFile, Table) {
  const FileCase& c = GetParam();
  TempTree tree;
  // The "{path}" marker in expected errors becomes this full path.
  const fs::path path = tree.root() / "file.bin";
  if (!c.no_file) write_file(path, c.content);
  auto result = verify_update_file(path, c.entry);
  if (c.error.empty()) {
    EXPECT_TRUE(result.has_value()) << result.error();
  } else {
    ASSERT_FALSE(result.has_value());
    std::string expected = c.error;
    // Only the first marker is replaced; 6 is the length of "{path}".
    if (auto at = expected.find("{path}"); at != std::string::npos) expected.replace(at, 6, path.string());
    EXPECT_EQ(result.error(), expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, VerifyUpdateFile, ::testing::ValuesIn(file_cases()),
                         [](const auto& test_case) { return test_case.param.name; });

TEST(VerifyUpdateFile, LinksAndFifosAreRefusedWithoutReading) {
  TempTree tree;
  write_file(tree.root() / "real", "abc");
  fs::create_symlink("real", tree.root() / "link");
  // Refused although the link's target holds exactly the listed content.
  EXPECT_EQ(verify_update_file(tree.root() / "link", entry_for("abc")).error(),
            "Reparse update path: " + (tree.root() / "link").string());
  ASSERT_EQ(::mkfifo((tree.root() / "pipe").c_str(), 0600), 0);
  // A FIFO has size 0 like the entry, so it is its file type alone that makes it fail.
  EXPECT_EQ(verify_update_file(tree.root() / "pipe", entry_for("")).error(),
            (tree.root() / "pipe").string() + ": Not a regular file");
}

TEST(VerifyUpdateFile, GrowthWhileReadingIsCaught) {
  // Files of /proc report a length of 0 and then deliver bytes: exactly a
  // file that grew between the length check and the read.
  const fs::path status = fs::path("/proc") / std::to_string(::getpid()) / "status";
  // The entry expects 0 bytes with the digest of empty content, matching the length the file
  // reports, so only the extra bytes met while reading can fail it.
  base::JsonValue entry = entry_for("");
  EXPECT_EQ(verify_update_file(status, entry).error(), "Update file grew");
}

}  // namespace
}  // namespace velmora::update_state
