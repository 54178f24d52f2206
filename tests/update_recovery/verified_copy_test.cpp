/*
 * Tests `copy_verified_file`, which copies one source file to a destination that must not yet
 * exist, checking the bytes against an inventory entry's size and digest, and
 * `file_entry_for_bytes`, which builds such an entry for bytes held in memory. A table of cases
 * changes the source, the destination or the entry before a single copy, then compares the exact
 * error text and the destination's contents. With test hooks built in, an observer changes the
 * source at its first write to show the copy notices a change made partway. Each case runs under
 * `finishes_within`, so a FIFO source that blocked the copy would fail the test.
 */
#include "update_recovery/copy/verified_copy.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "base/json/writer.hpp"
#include "fixtures/error_text.hpp"
#include "platform/basics/test_hooks.hpp"
#include "update_recovery/recovery_fixtures.hpp"
#include "update_state/inventory/inventory.hpp"

namespace velmora::update_recovery {
namespace {

namespace fs = std::filesystem;
using testing::TreeFile;
using velmora::testing::error_text;
using velmora::testing::read_text;
using velmora::testing::TempDir;
using velmora::testing::write_text;

TEST(CopyVerifiedFile, CopiesOnlyTheSignedBytesToANewFile) {
  const TreeFile file{"a/b.txt", "signed content"};
  const JsonValue entry = testing::entry_of(file);
  struct Case {
    const char* name;
    std::function<void(const fs::path& source, const fs::path& destination)> arrange;
    JsonValue entry;
    // Only the first "SRC" is replaced with the real source path before comparing.
    std::string expected;  // SRC stands for the source path
    // When true, the destination must hold exactly the signed content afterwards.
    bool copied;
  };
  // Cases that change nothing on disk use this; the copy then creates the missing parent folders
  // itself.
  auto nothing = [](const fs::path&, const fs::path&) {};
  const Case cases[] = {
      {"intact source", nothing, entry, "", true},
      {"existing parent", [](const fs::path&, const fs::path& d) { fs::create_directories(d.parent_path()); }, entry,
       "", true},
      {"changed source", [](const fs::path& s, const fs::path&) { write_text(s, "signed CONTENT"); }, entry,
       "Update hash mismatch: SRC", false},
      {"longer source", [](const fs::path& s, const fs::path&) { write_text(s, "signed content!"); }, entry,
       "Update size mismatch: SRC (expected 14 bytes, found 15)", false},
      {"source is a folder",
       [](const fs::path& s, const fs::path&) {
         fs::remove(s);
         fs::create_directory(s);
       },
       entry, "Recovery source is not a regular file", false},
      {"source is a FIFO",
       [](const fs::path& s, const fs::path&) {
         fs::remove(s);
         ::mkfifo(s.c_str(), 0600);
       },
       entry, "Recovery source is not a regular file", false},
      {"source is a link",
       [](const fs::path& s, const fs::path&) {
         // The real file keeps its signed bytes, so only the link itself can cause the refusal.
         fs::rename(s, s.string() + ".real");
         fs::create_symlink(s.string() + ".real", s);
       },
       entry, "Reparse update path: SRC", false},
      {"source missing", [](const fs::path& s, const fs::path&) { fs::remove(s); }, entry,
       "No such file or directory (os error 2)", false},
      {"destination exists",
       [](const fs::path&, const fs::path& d) {
         fs::create_directories(d.parent_path());
         // The existing file must survive the failed copy unchanged, which the check after the
         // copy confirms.
         write_text(d, "kept");
       },
       entry, "File exists (os error 17)", false},
      {"size missing", nothing, update_state::testing::without_member(entry, "size"), "Invalid number: size", false},
      {"size over the limit", nothing,
       update_state::testing::with_member(entry, "size", JsonValue(std::uint64_t{536870913})), "Invalid number: size",
       false},
      {"digest missing", nothing, update_state::testing::without_member(entry, "sha256"), "Missing string: sha256",
       false},
  };
  // Each case gets a fresh temporary folder with the source holding the signed content before
  // `arrange` runs.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path source = dir / "source.txt";
    const fs::path destination = dir / "copy" / file.path;
    write_text(source, file.content);
    c.arrange(source, destination);
    Result<void> copied = fail("not run");
    ASSERT_TRUE(testing::finishes_within(std::chrono::seconds(10),
                                         [&] { copied = copy_verified_file(source, destination, c.entry); }));
    std::string expected = c.expected;
    if (auto at = expected.find("SRC"); at != std::string::npos) expected.replace(at, 3, source.string());
    EXPECT_EQ(error_text(copied), expected);
    if (c.copied) {
      EXPECT_EQ(read_text(destination), file.content);
    }
    // Only here does a failed copy leave a destination to inspect.
    if (c.name == std::string("destination exists")) {
      EXPECT_EQ(read_text(destination), "kept");
    }
  }
}

TEST(CopyVerifiedFile, NeedsADestinationParent) {
  TempDir dir;
  write_text(dir / "source", "");
  // "/" has no parent to create the copy in, so the copy fails before it reads anything.
  EXPECT_EQ(error_text(copy_verified_file(dir / "source", "/", testing::entry_of({"x", ""}))), "No recovery parent");
  // An empty file is copied and its empty digest compared.
  EXPECT_TRUE(copy_verified_file(dir / "source", dir / "empty", testing::entry_of({"x", ""})));
  EXPECT_TRUE(fs::is_regular_file(dir / "empty"));
  EXPECT_EQ(fs::file_size(dir / "empty"), 0u);
}

#if VELMORA_TEST_HOOKS
// A source that changes while it is copied: the copy notices from the count
// of bytes it read, and the partial destination stays.
TEST(CopyVerifiedFile, NoticesASourceChangingDuringTheCopy) {
  // Large enough that the copy reaches the hook's "write" point before it has read the whole
  // source.
  const std::string content(100'000, 'a');
  struct Case {
    const char* name;
    std::function<void(const fs::path& source)> change;
    std::string expected;
  };
  const Case cases[] = {
      {"grows", [](const fs::path& s) { std::ofstream(s, std::ios::app) << "more"; }, "Recovery source grew"},
      {"shrinks", [](const fs::path& s) { fs::resize_file(s, 70'000); }, "Update hash mismatch: SRC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path source = dir / "source";
    write_text(source, content);
    std::atomic<bool> changed{false};
    platform::test_hooks::set_observer([&](std::string_view point, std::string_view) {
      // `exchange` makes sure the source is changed only at the first write the hook reports.
      if (point == "write" && !changed.exchange(true)) c.change(source);
    });
    auto copied = copy_verified_file(source, dir / "copy", testing::entry_of({"x", content}));
    // Cleared before the checks, so the observer cannot act on later copies.
    platform::test_hooks::clear_observer();
    std::string expected = c.expected;
    if (auto at = expected.find("SRC"); at != std::string::npos) expected.replace(at, 3, source.string());
    EXPECT_EQ(error_text(copied), expected);
    EXPECT_TRUE(fs::exists(dir / "copy"));
  }
}
#endif

TEST(FileEntryForBytes, DescribesTheBytesAsAValidInventoryEntry) {
  struct Case {
    std::string bytes;
    std::string json;
  };
  const Case cases[] = {
      {"", R"({"objectSha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855","objectSize":1,)"
           R"("path":"receipt.json","sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",)"
           R"("size":0})"},
      {"abc", R"({"objectSha256":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad","objectSize":3,)"
              R"("path":"receipt.json","sha256":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",)"
              R"("size":3})"},
  };
  for (const Case& c : cases) {
    // Both the object and plain fields are filled from the bytes. For empty bytes `objectSize` is
    // expected to be 1 while `size` is 0.
    const JsonValue entry = file_entry_for_bytes("receipt.json", c.bytes);
    EXPECT_EQ(base::write_json(entry), c.json);
    // Validating the entry as a one-element inventory shows it passes the same checks as entries
    // read from a signed inventory.
    EXPECT_TRUE(update_state::validate_file_inventory(JsonValue(JsonList{entry}), 1));
  }
}

}  // namespace
}  // namespace velmora::update_recovery
