/*
 * Tests the writers that put state files in place: temporary_file_name builds the side file,
 * write_state_file and write_file_atomically write through it, flush it, rename it over the target
 * and flush the directory, and replace_file and canonical_sibling_path supply the rename and path
 * resolution. Most tests check both the result or error text and what is left in the directory
 * afterwards. Ordering tests use the test_hooks observer, which reports each named point the file
 * layer reaches. Only one observer can be installed at a time, so each test must clear it before
 * it ends.
 */
#include "update_state/files/state_writer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <regex>

#include "fixtures/error_text.hpp"
#include "fixtures/temp_dir.hpp"
#include "platform/basics/test_hooks.hpp"
#include "update_state/files/bounded_read.hpp"
#include "update_state/files/child_process.hpp"
#include "update_state/files/limits.hpp"

namespace velmora::update_state {
namespace {

namespace fs = std::filesystem;
using velmora::testing::error_text;
using velmora::testing::read_text;
using velmora::testing::TempDir;
using velmora::testing::write_text;

// Returns the file names in dir sorted, so comparisons do not depend on the order directory
// iteration happens to return.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Records every point of the file layer reached while it lives.
class Trace {
 public:
  // Installs a process-wide observer that records each reached point, with its detail after a
  // space when one is given. The mutex covers calls that arrive from threads other than the test's
  // own.
  Trace() {
    platform::test_hooks::set_observer([this](std::string_view point, std::string_view detail) {
      std::lock_guard lock(mutex_);
      // A point with an empty detail is stored as the bare point name, as in "write" or
      // "fsync_file".
      events_.push_back(std::string(point) + (detail.empty() ? "" : " " + std::string(detail)));
    });
  }
  // Clearing in the destructor ties the hook's lifetime to this object, so a Trace must not
  // outlive the test that made it, and two must not overlap.
  ~Trace() { platform::test_hooks::clear_observer(); }
  // Returns a copy taken under the lock, so the caller can iterate it while the observer keeps
  // appending.
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
};

// Only the last extension is replaced by the two numbers joined with a dash, then the ending.
// "archive.tar.gz" keeps ".tar" and a name without an extension just gains the suffix. A leading
// dot (".hidden") counts as part of the stem, and a trailing dot is dropped.
TEST(TemporaryFileName, ReplacesTheExtension) {
  const struct {
    std::string name;
    std::string ending;
    std::string expected;
  } cases[] = {
      {"committed.json", "tmp", "committed.42-1700000000123456789.tmp"},
      {"distribution.json", "updating", "distribution.42-1700000000123456789.updating"},
      {"archive.tar.gz", "tmp", "archive.tar.42-1700000000123456789.tmp"},
      {"update-seed", "tmp", "update-seed.42-1700000000123456789.tmp"},
      {".hidden", "tmp", ".hidden.42-1700000000123456789.tmp"},
      {"trailing.", "tmp", "trailing.42-1700000000123456789.tmp"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(temporary_file_name(c.name, 42, 1700000000123456789u, c.ending), c.expected) << c.name;
}

// The second write replaces the first in place, and the listing shows that neither write left a
// temporary file beside the target.
TEST(WriteStateFile, CreatesMissingDirectoriesAndLeavesOnlyTheTarget) {
  TempDir dir;
  const fs::path target = dir / "a" / "b" / "committed.json";
  ASSERT_TRUE(write_state_file(target, R"({"v":1})"));
  EXPECT_EQ(read_text(target), R"({"v":1})");
  ASSERT_TRUE(write_state_file(target, R"({"v":2})"));
  EXPECT_EQ(read_text(target), R"({"v":2})");
  EXPECT_EQ(names_in(dir / "a" / "b"), std::vector<std::string>{"committed.json"});
}

// The object is built in a different key order than the expected text, so this shows that keys
// come out sorted, without whitespace, and with "/" unescaped.
TEST(WriteStateValue, WritesTheCompactFormThatReadsBack) {
  TempDir dir;
  const base::JsonValue value(
      base::JsonObject{{"sequence", base::JsonValue(7)},
                       {"digest", base::JsonValue("a/b")},
                       {"list", base::JsonValue(base::JsonList{base::JsonValue(true), base::JsonValue(nullptr)})}});
  ASSERT_TRUE(write_state_value(dir / "highest.json", value));
  EXPECT_EQ(read_text(dir / "highest.json"), R"({"digest":"a/b","list":[true,null],"sequence":7})");
  // Reading the file back must give a value equal to the one written, so the compact text loses
  // nothing.
  EXPECT_EQ(read_json_file(dir / "highest.json").value(), value);
}

// The two writers use different endings: write_state_file uses ".tmp" and write_file_atomically
// uses ".updating". Both embed the writing process id.
TEST(WriteStateFile, UsesTheTemporaryNamesOfEachWriter) {
  TempDir dir;
  Trace trace;
  ASSERT_TRUE(write_state_file(dir / "committed.json", "{}"));
  ASSERT_TRUE(write_file_atomically(dir / "distribution.json", "bytes"));
  const std::string pid = std::to_string(::getpid());
  std::vector<std::string> created;
  // Each create event reads "create_file <name>". The prefix is 12 characters, so substr(12)
  // leaves just the temporary file name.
  for (const std::string& event : trace.events())
    if (event.starts_with("create_file ")) created.push_back(event.substr(12));
  ASSERT_EQ(created.size(), 2u);
  // The regex requires a positive number without a leading zero after the dash, following the
  // process id of this test.
  EXPECT_TRUE(std::regex_match(created[0], std::regex("committed\\." + pid + "-[1-9][0-9]*\\.tmp"))) << created[0];
  EXPECT_TRUE(std::regex_match(created[1], std::regex("distribution\\." + pid + "-[1-9][0-9]*\\.updating")))
      << created[1];
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"committed.json", "distribution.json"}));
}

// Create events are dropped here because their names vary between runs. What remains must show
// that the data is flushed before the rename and the directory is flushed after it.
TEST(WriteStateFile, WritesFlushesRenamesThenFlushesTheDirectory) {
  TempDir dir;
  write_text(dir / "journal.json", "old");
  Trace trace;
  ASSERT_TRUE(write_state_file(dir / "journal.json", "new"));
  std::vector<std::string> steps;
  for (const std::string& event : trace.events())
    if (!event.starts_with("create_file")) steps.push_back(event);
  EXPECT_EQ(steps, (std::vector<std::string>{"write", "fsync_file", "rename journal.json", "fsync_directory"}));
}

TEST(WriteStateFile, SizeLimitIsInclusiveAndAnOversizedDocumentCreatesNothing) {
  TempDir dir;
  const fs::path target = dir / "state" / "big.json";
  fs::create_directory(dir / "state");
  write_text(target, "old");

  // One byte over kStateFileLimit must be refused before anything is created, so the old content
  // stays and no temporary file appears.
  std::string document(kStateFileLimit + 1, ' ');
  auto refused = write_state_file(target, document);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "State size limit");
  EXPECT_EQ(read_text(target), "old");
  EXPECT_EQ(names_in(dir / "state"), std::vector<std::string>{"big.json"});

  // Removing that byte leaves exactly kStateFileLimit bytes, which is accepted, so the limit is
  // inclusive.
  document.pop_back();
  ASSERT_TRUE(write_state_file(target, document));
  EXPECT_EQ(fs::file_size(target), kStateFileLimit);
  EXPECT_EQ(names_in(dir / "state"), std::vector<std::string>{"big.json"});
}

// The three targets cover a link as the direct parent, a link as an ancestor of a directory that
// does not yet exist, and a link as the target itself. The error always names the link component,
// not the full target.
TEST(WriteStateFile, RefusesLinksBeforeCreatingAnything) {
  TempDir dir;
  fs::create_directory(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", dir / "updates");
  fs::create_symlink(dir / "elsewhere" / "x.json", dir / "file-link.json");
  const struct {
    fs::path target;
    std::string error;
  } cases[] = {
      {dir / "updates" / "committed.json", "Reparse update path: " + (dir / "updates").string()},
      {dir / "updates" / "new" / "committed.json", "Reparse update path: " + (dir / "updates").string()},
      {dir / "file-link.json", "Reparse update path: " + (dir / "file-link.json").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.string());
    EXPECT_EQ(error_text(write_state_file(c.target, "{}")), c.error);
    EXPECT_EQ(error_text(write_file_atomically(c.target, "{}")), c.error);
  }
  // An empty "elsewhere" shows that neither writer created a directory or file through a link
  // before refusing.
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

// "relative.json" has an empty parent. The two writers word the same failure differently
// ("metadata" or "file"). A path ending in ".." has a parent but no file name.
TEST(WriteStateFile, PathsWithoutParentOrName) {
  EXPECT_EQ(error_text(write_state_file("/", "{}")), "No metadata parent");
  EXPECT_EQ(error_text(write_state_file("relative.json", "{}")), "No metadata parent");
  EXPECT_EQ(error_text(write_file_atomically("relative.json", "x")), "No file parent");
  TempDir dir;
  EXPECT_EQ(error_text(write_state_file(dir / "sub" / "..", "{}")), "No metadata name");
}

// Renaming over a non-empty directory fails. The expected listing shows that the temporary file
// was removed and only the directory remains.
TEST(WriteStateFile, AFailedReplaceRemovesItsTemporaryFile) {
  TempDir dir;
  fs::create_directories(dir / "occupied.json" / "child");
  const fs::path target = dir / "occupied.json";
  auto result = write_state_file(target, "{}");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Metadata replace failed: " + target.string() + ": Is a directory (os error 21)");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"occupied.json"});
}

// The observer fires at "fsync_file", which the ordering test places after the write and before
// the rename. So the parent is swapped for a fresh directory exactly between flushing the
// temporary file and replacing the target.
TEST(WriteStateFile, DetectsAParentMovedAwayDuringTheWrite) {
  TempDir dir;
  fs::create_directory(dir / "updates");
  write_text(dir / "updates" / "committed.json", "old");
  const fs::path target = dir / "updates" / "committed.json";
  {
    platform::test_hooks::set_observer([&](std::string_view point, std::string_view) {
      if (point != "fsync_file") return;
      fs::rename(dir / "updates", dir / "moved");
      fs::create_directory(dir / "updates");
    });
    auto result = write_state_file(target, "new");
    // The observer is cleared before any assertion, so a failing ASSERT cannot return early with
    // the hook still installed.
    platform::test_hooks::clear_observer();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Metadata replace failed: " + target.string() + ": Stale file handle (os error 116)");
  }
  // The moved directory keeps only the old file, so the temporary file was cleaned up there and
  // the rename never happened. The new "updates" stays empty.
  EXPECT_EQ(names_in(dir / "moved"), std::vector<std::string>{"committed.json"});
  EXPECT_EQ(read_text(dir / "moved" / "committed.json"), "old");
  EXPECT_TRUE(fs::is_empty(dir / "updates"));
}

TEST(WriteStateFile, AFifoAtTheTargetIsReplacedWithoutBeingOpened) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "highest.json").c_str(), 0600), 0);
  // The write runs in a child process with a bound. A writer that blocks opening the FIFO shows up
  // as an unfinished child instead of hanging the whole suite.
  auto outcome = velmora::testing::run_in_child(
      [&] { return write_state_file(dir / "highest.json", R"({"sequence":1})") ? 0 : 1; }, 20);
  ASSERT_TRUE(outcome.finished) << "the writer hung on a FIFO";
  EXPECT_EQ(outcome.exit_code, 0);
  // symlink_status inspects the entry itself, so this confirms the FIFO was replaced by a regular
  // file rather than written through.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "highest.json")));
  EXPECT_EQ(read_text(dir / "highest.json"), R"({"sequence":1})");
}

// The source path goes through "b/.." and still resolves to the right file. After a failed
// replace, the error names the target and its content is unchanged.
TEST(ReplaceFile, MovesOverTheTargetOnCanonicalPaths) {
  TempDir dir;
  fs::create_directories(dir / "a" / "b");
  write_text(dir / "a" / "b" / "new.part", "new");
  write_text(dir / "a" / "target", "old");
  ASSERT_TRUE(replace_file(dir / "a" / "b" / ".." / "b" / "new.part", dir / "a" / "target"));
  EXPECT_EQ(read_text(dir / "a" / "target"), "new");
  EXPECT_FALSE(fs::exists(dir / "a" / "b" / "new.part"));

  auto missing = replace_file(dir / "a" / "gone.part", dir / "a" / "target");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "Metadata replace failed: " + (dir / "a" / "target").string() + ": No such file or directory (os error 2)");
  EXPECT_EQ(read_text(dir / "a" / "target"), "new");
}

TEST(CanonicalSiblingPath, ResolvesTheParentOnly) {
  TempDir dir;
  fs::create_directories(dir / "x" / "y");
  fs::create_directory_symlink(dir / "x", dir / "link");
  // TempDir may itself sit under a symlink, so the expected paths are built from its canonical
  // form.
  const fs::path real = fs::canonical(dir.path());
  // Only the parent is resolved: ".." in the parent collapses, and the last component is kept even
  // when it does not exist. A missing parent, a linked parent, or a final ".." each yields its own
  // error.
  EXPECT_EQ(canonical_sibling_path(dir / "x" / "y" / ".." / "file.json").value(), real / "x" / "file.json");
  EXPECT_EQ(canonical_sibling_path(dir / "x" / "not-yet").value(), real / "x" / "not-yet");
  EXPECT_EQ(error_text(canonical_sibling_path("plain")), "No metadata parent");
  EXPECT_EQ(error_text(canonical_sibling_path(dir / "missing" / "f")), "No such file or directory (os error 2)");
  EXPECT_EQ(error_text(canonical_sibling_path(dir / "link" / "f")), "Reparse update path: " + (dir / "link").string());
  EXPECT_EQ(error_text(canonical_sibling_path(dir / "x" / "..")), "No metadata name");
}

}  // namespace
}  // namespace velmora::update_state
