#include "update_state/files/bounded_read.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "base/encoding/sha256.hpp"
#include "fixtures/temp_dir.hpp"
#include "update_state/files/child_process.hpp"
#include "update_state/files/limits.hpp"

namespace velmora::update_state {
namespace {

namespace fs = std::filesystem;
using velmora::testing::TempDir;
using velmora::testing::write_text;

// The streamed digest of a file answers as reading it whole and hashing the
// bytes would: the same refusals with the same texts, else their size and
// digest.
void expect_hash_agrees(const fs::path& path, std::uint64_t limit) {
  const auto bytes = read_bounded_file(path, limit);
  const auto digest = hash_bounded_file(path, limit);
  if (!bytes) {
    ASSERT_FALSE(digest);
    EXPECT_EQ(digest.error(), bytes.error());
    return;
  }
  ASSERT_TRUE(digest) << digest.error();
  EXPECT_EQ(digest->size, bytes->size());
  EXPECT_EQ(digest->sha256, base::sha256_hex(*bytes));
}

TEST(ReadBoundedFile, LimitIsInclusive) {
  TempDir dir;
  const struct {
    std::size_t size;
    std::uint64_t limit;
    bool accepted;
  } cases[] = {
      {0, 0, true},
      {1, 0, false},
      {10, 10, true},
      {11, 10, false},
      {70000, 70000, true},
      {70001, 70000, false},
      // Across the hashing reader's 1 MiB blocks.
      {1 << 20, 1 << 20, true},
      {(1 << 20) + 1, 1 << 20, false},
      {(3 << 20) + 17, 4 << 20, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, limit " + std::to_string(c.limit));
    std::string content(c.size, 'q');
    for (std::size_t i = 0; i < content.size(); i += 4099) content[i] = static_cast<char>(i / 4099);
    write_text(dir / "doc.json", content);
    auto bytes = read_bounded_file(dir / "doc.json", c.limit);
    if (c.accepted) {
      ASSERT_TRUE(bytes) << bytes.error();
      EXPECT_EQ(*bytes, content);
    } else {
      ASSERT_FALSE(bytes);
      EXPECT_EQ(bytes.error(), "File limit: " + (dir / "doc.json").string());
    }
    expect_hash_agrees(dir / "doc.json", c.limit);
  }
}

TEST(ReadBoundedFile, PathInTheLimitTextIsShownAsText) {
  TempDir dir;
  const fs::path odd = dir / "bad\xFFname";
  write_text(odd, "too long");
  EXPECT_EQ(read_bounded_file(odd, 3).error(), "File limit: " + dir.path().string() + "/bad\xEF\xBF\xBDname");
  expect_hash_agrees(odd, 3);
}

TEST(ReadBoundedFile, RefusesLinksAndWhatIsNoRegularFile) {
  TempDir dir;
  fs::create_directory(dir / "real");
  write_text(dir / "real" / "state.json", "{}");
  fs::create_directory_symlink(dir / "real", dir / "link");
  fs::create_symlink(dir / "real" / "state.json", dir / "real" / "file-link");
  ASSERT_EQ(::mkfifo((dir / "real" / "fifo").c_str(), 0600), 0);

  const struct {
    fs::path path;
    std::string error;
  } cases[] = {
      {dir / "link" / "state.json", "Reparse update path: " + (dir / "link").string()},
      {dir / "real" / "file-link", "Reparse update path: " + (dir / "real" / "file-link").string()},
      {dir / "real" / "absent.json", "No such file or directory (os error 2)"},
      {dir / "real", "Is a directory (os error 21)"},
      {dir / "real" / "fifo", "Not a regular file"},
  };
  // Under a deadline: a read that opened the FIFO would wait for a writer.
  auto outcome = velmora::testing::run_in_child(
      [&] {
        int failures = 0;
        for (const auto& c : cases) {
          auto bytes = read_bounded_file(c.path, 1024);
          if (bytes || bytes.error() != c.error) {
            std::fprintf(stderr, "%s: got \"%s\"\n", c.path.c_str(), bytes ? "bytes" : bytes.error().c_str());
            ++failures;
          }
          auto digest = hash_bounded_file(c.path, 1024);
          if (digest || digest.error() != c.error) {
            std::fprintf(stderr, "%s: hashed, got \"%s\"\n", c.path.c_str(),
                         digest ? "a digest" : digest.error().c_str());
            ++failures;
          }
        }
        return failures;
      },
      20);
  ASSERT_TRUE(outcome.finished) << "a read hung";
  EXPECT_EQ(outcome.exit_code, 0);
}

TEST(ReadJsonFile, StrictDocumentsUnderTheStateFileLimit) {
  TempDir dir;
  const fs::path path = dir / "committed.json";
  const struct {
    std::string content;
    std::string error;  // empty: parses
  } cases[] = {
      {R"({"schema":1,"phase":"prepared"})", ""},
      {R"({"a":1} x)", "trailing characters at line 1 column 9"},
      {R"({"a":1,"a":2})", "Duplicate JSON key at line 1 column 10"},
      {"", "EOF while parsing a value at line 1 column 0"},
      // Exactly the limit, and one byte over (whitespace after a value is allowed).
      {"0" + std::string(kStateFileLimit - 1, ' '), ""},
      {"0" + std::string(kStateFileLimit, ' '), "File limit: " + path.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.substr(0, 40));
    write_text(path, c.content);
    auto value = read_json_file(path);
    if (c.error.empty()) {
      EXPECT_TRUE(value) << value.error();
    } else {
      ASSERT_FALSE(value);
      EXPECT_EQ(value.error(), c.error);
    }
  }
  write_text(path, R"({"schema":1})");
  EXPECT_EQ(read_json_file(path).value(), base::JsonValue(base::JsonObject{{"schema", base::JsonValue(1)}}));
}

}  // namespace
}  // namespace velmora::update_state
