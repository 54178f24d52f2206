/*
 * The test binds a root folder to its recorded directory identity, then exercises the operations
 * that work relative to that root. Those operations are: reading small metadata files, writing
 * files with or without replacement, creating folders, removing entries and moving entries within
 * or between roots. Each operation is checked both for its effect on disk and for its exact error
 * text. The refusals covered are a root replaced after binding, an absent or non-directory parent,
 * an occupied destination, an identity that no longer matches, and symbolic links, which are
 * reported with the reparse text. A test hook shows that a move notices an object swapped in
 * between its check and its rename.
 */
#include "update_recovery/files/bound_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/error_text.hpp"
#include "fixtures/temp_dir.hpp"
#include "platform/basics/test_hooks.hpp"
#include "update_recovery/files/identity.hpp"
#include "update_recovery/recovery_fixtures.hpp"
#include "update_state/files/reparse.hpp"

namespace velmora::update_recovery {
namespace {

namespace fs = std::filesystem;
using velmora::testing::error_text;
using velmora::testing::read_text;
using velmora::testing::TempDir;
using velmora::testing::write_text;

// The refusal shared by a write without replacement and by both kinds of move when the destination
// name already exists.
constexpr const char* kOccupied = "Recovery destination is occupied";

// The expected refusal text for a symbolic link met on the way, followed by the path of that link.
std::string reparse(const fs::path& path) { return "Reparse update path: " + path.string(); }

// EXPECT is used rather than ASSERT because this helper returns a value. A failure is reported,
// and the test then goes on with whatever bind_root gave.
BoundRoot bind(const fs::path& root) {
  auto identity = update_state::directory_identity(root);
  EXPECT_TRUE(identity);
  auto bound = bind_root(root, identity.value_or(""));
  EXPECT_TRUE(bound) << bound.error();
  return std::move(bound).value();
}

// The names are sorted, so comparisons and failure messages do not depend on the order in which
// the directory is listed.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The limit passed is 10 bytes. exact.json, at 10 bytes, is read; over.json, at 11 bytes, is
// refused. An absent file or an absent parent folder succeeds with no bytes.
TEST(ReadBoundMetadata, ReadsOnlyRegularFilesWithinTheLimit) {
  TempDir dir;
  const fs::path root = dir / "root";
  fs::create_directories(root / "folder");
  write_text(root / "exact.json", "0123456789");
  write_text(root / "over.json", "0123456789A");
  write_text(root / "empty.json", "");
  fs::create_symlink(root / "exact.json", root / "link.json");
  ASSERT_EQ(::mkfifo((root / "fifo.json").c_str(), 0600), 0);
  BoundRoot bound = bind(root);

  struct Case {
    const char* relative;
    std::string expected;
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {"exact.json", "", "0123456789"},
      {"empty.json", "", ""},
      {"over.json", "Bound metadata size limit", std::nullopt},
      {"absent.json", "", std::nullopt},
      {"absent/file.json", "", std::nullopt},
      {"folder", "Bound metadata is not a regular file", std::nullopt},
      {"fifo.json", "Bound metadata is not a regular file", std::nullopt},
      {"link.json", reparse(root / "link.json"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    // The result starts as a failure, so a call that never runs cannot pass as a success.
    Result<std::optional<std::string>> read = fail("not run");
    // A FIFO must be refused at once, not waited on for a writer.
    ASSERT_TRUE(
        testing::finishes_within(std::chrono::seconds(10), [&] { read = read_bound_metadata(bound, c.relative, 10); }));
    EXPECT_EQ(error_text(read), c.expected);
    // The bytes are compared only on success. A missing file must give nullopt, not an empty
    // string.
    if (read) {
      EXPECT_EQ(*read, c.bytes);
    }
  }
}

TEST(ReadBoundMetadata, RefusesAReplacedRoot) {
  TempDir dir;
  const fs::path root = dir / "root";
  fs::create_directory(root);
  write_text(root / "a.json", "{}");
  BoundRoot bound = bind(root);
  // The original root is moved away and a new folder with a planted file takes its path. The new
  // folder's identity differs from the one recorded by bind, so the read is refused.
  fs::rename(root, dir / "moved");
  fs::create_directory(root);
  write_text(root / "a.json", "planted");
  EXPECT_EQ(error_text(read_bound_metadata(bound, "a.json", kBoundMetadataLimit)),
            "Recovery bound root identity changed");
}

TEST(WriteBoundFile, CreatesNewOrReplacesOnlyWhenAsked) {
  struct Case {
    const char* name;
    const char* relative;
    std::optional<std::string> existing;  // content already at the target
    bool replace;
    std::string expected;
    // content_after is what the target must hold afterwards. temporary_left says whether the
    // written temporary file stays beside it.
    std::string content_after;
    bool temporary_left;
  };
  const Case cases[] = {
      {"new file", "receipt.json", std::nullopt, false, "", "new", false},
      {"new file in a subfolder", "stage/receipt.json", std::nullopt, false, "", "new", false},
      {"existing file kept", "receipt.json", "old", false, kOccupied, "old", true},
      {"existing file replaced", "active.json", "old", true, "", "new", false},
      {"new file written atomically", "active.json", std::nullopt, true, "", "new", false},
      {"name without extension", "receipt", std::nullopt, false, "", "new", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path root = dir / "root";
    fs::create_directories(root / "stage");
    const fs::path target = root / c.relative;
    if (c.existing) write_text(target, *c.existing);
    BoundRoot bound = bind(root);
    EXPECT_EQ(error_text(write_bound_file(bound, c.relative, "new", c.replace)), c.expected);
    EXPECT_EQ(read_text(target), c.content_after);
    std::vector<std::string> left;
    // This collects every entry beside the target except the target itself and the "stage"
    // subfolder.
    for (const std::string& name : names_in(target.parent_path())) {
      if (name != target.filename().string() && name != "stage") left.push_back(name);
    }
    if (!c.temporary_left) {
      // left.front() is streamed only when the expectation fails, and the list is not empty then.
      EXPECT_TRUE(left.empty()) << left.front();
      continue;
    }
    // The refused temporary file stays beside the target with the new bytes.
    ASSERT_EQ(left.size(), 1u);
    // The temporary name starts with the target's stem and a dot, and ends in ".new". For example,
    // receipt.json leaves "receipt.<something>.new".
    const std::string stem = target.stem().string() + ".";
    EXPECT_TRUE(left[0].starts_with(stem) && left[0].ends_with(".new")) << left[0];
    EXPECT_EQ(read_text(target.parent_path() / left[0]), "new");
  }
}

TEST(WriteBoundFile, NeedsTheParentAndTheRecordedRoot) {
  TempDir dir;
  const fs::path root = dir / "root";
  fs::create_directory(root);
  BoundRoot bound = bind(root);
  // A missing parent is refused without being created.
  EXPECT_EQ(error_text(write_bound_file(bound, "absent/receipt.json", "x", false)), "Bound parent is absent");
  EXPECT_FALSE(fs::exists(root / "absent"));
  fs::rename(root, dir / "moved");
  fs::create_directory(root);
  // Once the root is replaced, writing is refused with and without replacement. Neither the new
  // folder nor the moved original receives a file.
  for (bool replace : {false, true}) {
    EXPECT_EQ(error_text(write_bound_file(bound, "receipt.json", "x", replace)),
              "Recovery bound root identity changed");
  }
  EXPECT_TRUE(fs::is_empty(root));
  EXPECT_TRUE(fs::is_empty(dir / "moved"));
}

TEST(CreateBoundDirectory, CreatesOneFolderAndHoldsIt) {
  TempDir dir;
  const fs::path root = dir / "root";
  fs::create_directories(root / "existing");
  write_text(root / "file", "x");
  BoundRoot bound = bind(root);
  struct Case {
    const char* relative;
    std::string expected;
  };
  // The cases run in order on one BoundRoot. "new/inner" depends on "new" having been created by
  // the first case.
  const Case cases[] = {
      {"new", ""},
      {"existing", ""},
      {"new/inner", ""},
      {"file", "Bound parent is not a directory"},
      {"absent/inner", "Bound parent is absent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    // parents grows by two on success: first the parent that was walked, then the folder itself.
    // So back() must carry the identity of the folder just created or found.
    const std::size_t held = bound.parents.size();
    EXPECT_EQ(error_text(create_bound_directory(bound, c.relative)), c.expected);
    if (!c.expected.empty()) continue;
    EXPECT_TRUE(fs::is_directory(root / c.relative));
    // Its parent and the folder itself are now held.
    ASSERT_EQ(bound.parents.size(), held + 2);
    EXPECT_EQ(file_identity_text(bound.parents.back()).value_or("?"),
              update_state::directory_identity(root / c.relative).value_or(""));
  }
  EXPECT_FALSE(fs::exists(root / "absent"));
}

TEST(RemoveBoundEntry, DeletesFilesAndLinksOnly) {
  TempDir dir;
  const fs::path root = dir / "root";
  fs::create_directories(root / "folder");
  write_text(root / "file", "x");
  write_text(dir / "target", "kept");
  fs::create_symlink(dir / "target", root / "link");
  BoundRoot bound = bind(root);
  struct Case {
    const char* relative;
    std::string expected;
  };
  const Case cases[] = {
      {"file", ""},
      {"folder", "Is a directory (os error 21)"},
      {"absent", "No such file or directory (os error 2)"},
      {"absent/file", "Bound parent is absent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    EXPECT_EQ(error_text(remove_bound_entry(bound, c.relative)), c.expected);
  }
  EXPECT_FALSE(fs::exists(root / "file"));
  EXPECT_TRUE(fs::is_directory(root / "folder"));
  // A link is removed itself; what it points at stays.
  EXPECT_TRUE(remove_bound_entry(bound, "link"));
  EXPECT_FALSE(fs::is_symlink(root / "link"));
  EXPECT_EQ(read_text(dir / "target"), "kept");
}

TEST(MoveRecoveryEntry, RenamesWithoutEverReplacing) {
  struct Case {
    const char* name;
    // arrange adds to the base before the move. expected_identity gives the identity the move must
    // check, or nullopt for no check.
    std::function<void(const fs::path& base)> arrange;  // base holds "src" (a file) and "dst/"
    std::function<std::optional<std::string>(const fs::path& base)> expected_identity;
    std::string expected;
    bool moved;
  };
  // Returns no identity, so the move checks only the names.
  auto none = [](const fs::path&) { return std::optional<std::string>{}; };
  const Case cases[] = {
      {"plain move", [](const fs::path&) {}, none, "", true},
      {"with the recorded identity", [](const fs::path&) {},
       [](const fs::path& base) { return std::optional<std::string>{recovery_identity(base / "src").value()}; }, "",
       true},
      {"another identity", [](const fs::path&) {},
       [](const fs::path& base) { return std::optional<std::string>{recovery_identity(base / "dst").value()}; },
       "Recovery source identity changed", false},
      {"destination holds a file", [](const fs::path& base) { write_text(base / "dst" / "moved", "other"); }, none,
       kOccupied, false},
      {"destination holds a dangling link",
       [](const fs::path& base) { fs::create_symlink(base / "nowhere", base / "dst" / "moved"); }, none, kOccupied,
       false},
      {"destination holds a folder", [](const fs::path& base) { fs::create_directory(base / "dst" / "moved"); }, none,
       kOccupied, false},
      {"destination parent missing", [](const fs::path& base) { fs::remove(base / "dst"); }, none,
       "No such file or directory (os error 2)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path base = dir / "base";
    fs::create_directories(base / "dst");
    write_text(base / "src", "content");
    // Every case has an arrange, so it is called without an emptiness check.
    c.arrange(base);
    EXPECT_EQ(error_text(move_recovery_entry(base / "src", base / "dst" / "moved", c.expected_identity(base))),
              c.expected);
    // The source is gone exactly when the move succeeded, and a refused move leaves it in place.
    EXPECT_EQ(fs::exists(base / "src"), !c.moved);
    if (c.moved) {
      EXPECT_EQ(read_text(base / "dst" / "moved"), "content");
    }
  }
}

TEST(MoveRecoveryEntry, MovesFoldersAndRefusesLinks) {
  TempDir dir;
  fs::create_directories(dir / "folder" / "inner");
  write_text(dir / "folder" / "inner" / "file", "x");
  const std::string identity = recovery_identity(dir / "folder").value();
  EXPECT_TRUE(move_recovery_entry(dir / "folder", dir / "renamed", identity));
  EXPECT_EQ(read_text(dir / "renamed" / "inner" / "file"), "x");
  // A moved folder keeps its identity, so the identity recorded before the move still matches
  // after it.
  EXPECT_EQ(recovery_identity(dir / "renamed").value_or("?"), identity);

  fs::create_symlink(dir / "renamed", dir / "link");
  EXPECT_EQ(error_text(move_recovery_entry(dir / "link", dir / "moved-link", std::nullopt)), reparse(dir / "link"));
  // A link in the middle of the source path is refused too. The text names the link, not the full
  // path.
  EXPECT_EQ(error_text(move_recovery_entry(dir / "link" / "inner", dir / "x", std::nullopt)), reparse(dir / "link"));
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
  EXPECT_FALSE(fs::exists(dir / "x"));
}

TEST(MoveRecoveryEntry, RefusesAnObjectSwappedInBeforeTheRename) {
  // Another process puts a different object under the source name after
  // the name was checked and before the rename: what the rename took is
  // put back, the checked object stays aside, and nothing is left at the
  // destination.
  for (const bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "folder" : "file");
    TempDir dir;
    const fs::path base = dir / "base";
    fs::create_directories(base / "dst");
    if (folder) {
      fs::create_directories(base / "src");
      write_text(base / "src" / "inner", "checked");
    } else {
      write_text(base / "src", "checked");
    }
    const std::string identity = recovery_identity(base / "src").value();
    bool swapped = false;
    // The hook fires once, at the rename toward "moved". It puts the checked object aside and
    // plants a file named "src" holding "intruder".
    platform::test_hooks::set_observer([&](std::string_view point, std::string_view name) {
      if (point != "rename" || name != "moved" || swapped) return;
      swapped = true;
      fs::rename(base / "src", dir / "checked-aside");
      write_text(base / "src", "intruder");
    });
    const auto moved = move_recovery_entry(base / "src", base / "dst" / "moved", identity);
    platform::test_hooks::clear_observer();
    ASSERT_TRUE(swapped);
    // The move notices that the renamed object is not the checked one and puts it back at "src".
    // That is why "intruder" is still read there.
    EXPECT_EQ(error_text(moved), "Recovery moved entry is not the checked one");
    EXPECT_FALSE(fs::exists(base / "dst" / "moved"));
    EXPECT_EQ(read_text(base / "src"), "intruder");
    // The object that was checked keeps its identity where the hook moved it.
    EXPECT_EQ(recovery_identity(dir / "checked-aside").value_or("?"), identity);
  }
}

TEST(MoveBoundEntry, ChecksTheRecordedParentIdentities) {
  struct Case {
    const char* name;
    bool wrong_source_parent;
    bool wrong_destination_parent;
    bool wrong_source;
    std::string expected;
  };
  const Case cases[] = {
      {"all recorded identities hold", false, false, false, ""},
      {"source parent changed", true, false, false, "Recovery source parent identity changed"},
      {"destination parent changed", false, true, false, "Recovery publication parent identity changed"},
      {"source changed", false, false, true, "Recovery source identity changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path stage = dir / "stage";
    const fs::path profile = dir / "profile";
    fs::create_directories(stage / "sets");
    fs::create_directories(profile / "skill-store" / "sets");
    write_text(stage / "sets" / "a.json", "set");
    BoundRoot from = bind(stage);
    BoundRoot to = bind(profile);
    // The temporary folder's own identity differs from each identity below, so it serves as the
    // wrong value for any of the three.
    const std::string wrong = update_state::directory_identity(dir.path()).value();
    const std::string source = c.wrong_source ? wrong : recovery_identity(stage / "sets" / "a.json").value();
    const std::string source_parent =
        c.wrong_source_parent ? wrong : update_state::directory_identity(stage / "sets").value();
    const std::string destination_parent =
        c.wrong_destination_parent ? wrong : update_state::directory_identity(profile / "skill-store" / "sets").value();
    EXPECT_EQ(error_text(move_bound_entry(from, "sets/a.json", to, "skill-store/sets/a.json", source, source_parent,
                                          destination_parent)),
              c.expected);
    // The entry is at exactly one place afterwards: at the destination on success, at the source
    // on refusal.
    EXPECT_EQ(fs::exists(profile / "skill-store" / "sets" / "a.json"), c.expected.empty());
    EXPECT_EQ(fs::exists(stage / "sets" / "a.json"), !c.expected.empty());
  }
}

TEST(MoveBoundEntry, WithinOneRootAndOntoAnOccupiedName) {
  TempDir dir;
  const fs::path root = dir / "root";
  fs::create_directories(root / "a");
  write_text(root / "a" / "x", "1");
  write_text(root / "y", "2");
  BoundRoot bound = bind(root);
  // Source and destination share one BoundRoot. An occupied name is refused and keeps its old
  // content.
  EXPECT_EQ(error_text(move_bound_entry(bound, "a/x", bound, "y", std::nullopt, std::nullopt, std::nullopt)),
            kOccupied);
  EXPECT_EQ(read_text(root / "y"), "2");
  EXPECT_TRUE(move_bound_entry(bound, "a/x", bound, "z", std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(read_text(root / "z"), "1");
  // a/x was already moved to z, yet the refusal names the absent destination parent, not the
  // missing source.
  EXPECT_EQ(error_text(move_bound_entry(bound, "a/x", bound, "absent/x", std::nullopt, std::nullopt, std::nullopt)),
            "Bound parent is absent");
}

}  // namespace
}  // namespace velmora::update_recovery
