// The replay watermark in .updates/highest.json: what each stored state lets
// through, and that only an accepted catalog moves it.

#include "update/catalog/watermark.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/encoding/sha256.hpp"

namespace velmora::update {
namespace {

namespace fs = std::filesystem;
using base::JsonObject;
using base::JsonValue;

// Two distinct lowercase SHA-256 digests, used to tell same-digest cases from other-digest ones.
const std::string seven = base::sha256_hex("seven");
const std::string other = base::sha256_hex("other");

// A file that cannot be opened reads as nullopt, so a missing highest.json compares equal to a
// case with no stored watermark.
std::optional<std::string> read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class Installation {
 public:
  Installation() {
    // The directory is named after the running test and cleared first, so leftovers from an
    // earlier run cannot affect it. Table rows share one name, so each loop iteration's
    // Installation must be destroyed before the next is made, which its scope ensures.
    root_ = fs::temp_directory_path() /
            ("watermark-test-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(root_);
    fs::create_directories(root_ / ".updates");
  }
  ~Installation() { fs::remove_all(root_); }
  const fs::path& root() const { return root_; }
  fs::path highest() const { return root_ / ".updates" / "highest.json"; }
  fs::path committed() const { return root_ / ".updates" / "committed.json"; }

 private:
  fs::path root_;
};

// A catalog with only a sequence member is enough here, because the sequence is the only catalog
// member these calls are tested against.
JsonValue catalog(JsonValue sequence) { return JsonObject{{"sequence", std::move(sequence)}}; }

// The exact bytes expected in highest.json: digest before sequence, no spaces. Accept results are
// compared to this string byte for byte.
std::string watermark(std::uint64_t sequence, const std::string& digest) {
  return R"({"digest":")" + digest + R"(","sequence":)" + std::to_string(sequence) + "}";
}

TEST(ReplayWatermark, Table) {
  const std::string stored7 = watermark(7, seven);
  struct Case {
    std::string name;
    std::optional<std::string> highest;  // absent: no highest.json
    bool committed;
    std::uint64_t sequence;
    std::string digest;
    std::string result;  // "ok" or the error text
  };
  // A missing highest.json is a first acceptance only when committed.json is absent too. Beside a
  // committed state it is an error. A stored watermark is validated with the same number, string
  // and SHA-256 rules as the signed catalog.
  const Case cases[] = {
      {"first acceptance", std::nullopt, false, 1, seven, "ok"},
      {"no watermark beside a committed state", std::nullopt, true, 1, seven, "Missing accepted-sequence watermark"},
      {"lower sequence", stored7, true, 6, seven, "Replayed signed catalog"},
      {"same sequence, same digest", stored7, true, 7, seven, "ok"},
      {"same sequence, other digest", stored7, true, 7, other, "Replayed signed catalog"},
      {"higher sequence", stored7, true, 8, other, "ok"},
      {"highest sequence there is", stored7, true, 9'007'199'254'740'991, other, "ok"},
      {"stored sequence 0", watermark(0, seven), true, 8, other, "Invalid number: sequence"},
      {"stored sequence 2^53", watermark(9'007'199'254'740'992, seven), true, 8, other, "Invalid number: sequence"},
      {"stored sequence a float", R"({"digest":")" + seven + R"(","sequence":7.0})", true, 8, other,
       "Invalid number: sequence"},
      {"stored sequence a text", R"({"digest":")" + seven + R"(","sequence":"7"})", true, 8, other,
       "Invalid number: sequence"},
      {"stored sequence absent", R"({"digest":")" + seven + R"("})", true, 8, other, "Invalid number: sequence"},
      {"stored digest absent", R"({"sequence":7})", true, 8, other, "Missing string: digest"},
      {"stored digest a number", R"({"digest":7,"sequence":7})", true, 8, other, "Missing string: digest"},
      {"stored digest upper case", watermark(7, std::string(64, 'A')), true, 8, other, "Invalid SHA256"},
      {"stored file not strict JSON", R"({"sequence":7,"sequence":8})", true, 8, other,
       "Duplicate JSON key at line 1 column 24"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation install;
    if (c.highest) write(install.highest(), *c.highest);
    if (c.committed) write(install.committed(), "{}");

    // The check alone must give the row's verdict and leave highest.json exactly as it was, or
    // absent.
    auto checked = check_replay_watermark(install.root(), catalog(c.sequence), c.digest);
    EXPECT_EQ(checked ? "ok" : checked.error(), c.result);
    EXPECT_EQ(read(install.highest()), c.highest) << "the check writes nothing";

    // accept_catalog_sequence must reach the same verdict. On success it writes the new watermark;
    // on refusal it leaves the file untouched.
    auto accepted = accept_catalog_sequence(install.root(), catalog(c.sequence), c.digest);
    EXPECT_EQ(accepted ? "ok" : accepted.error(), c.result);
    if (c.result == "ok")
      EXPECT_EQ(read(install.highest()), watermark(c.sequence, c.digest));
    else
      EXPECT_EQ(read(install.highest()), c.highest) << "a refusal leaves the watermark as it was";
  }
}

TEST(ReplayWatermark, OnlyMovesForward) {
  Installation install;
  ASSERT_TRUE(accept_catalog_sequence(install.root(), catalog(7), seven).has_value());
  write(install.committed(), "{}");
  // The second acceptance runs with committed.json present and 7 stored, so it passes through the
  // stored-watermark comparison rather than the first-acceptance path.
  ASSERT_TRUE(accept_catalog_sequence(install.root(), catalog(8), other).has_value());
  EXPECT_EQ(read(install.highest()), watermark(8, other));
  auto replay = accept_catalog_sequence(install.root(), catalog(7), seven);
  ASSERT_FALSE(replay.has_value());
  EXPECT_EQ(replay.error(), "Replayed signed catalog");
  // Accepting the same catalog again is harmless.
  EXPECT_TRUE(accept_catalog_sequence(install.root(), catalog(8), other).has_value());
  EXPECT_EQ(read(install.highest()), watermark(8, other));
}

TEST(ReplayWatermark, LinkedWatermarkIsRefused) {
  Installation install;
  write(install.root() / "elsewhere.json", watermark(1, seven));
  // highest.json is a symbolic link to a valid, lower watermark. The check refuses the link
  // itself, naming the path, instead of reading through it.
  fs::create_symlink(install.root() / "elsewhere.json", install.highest());
  auto checked = check_replay_watermark(install.root(), catalog(2), other);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error(), "Reparse update path: " + install.highest().string());
}

}  // namespace
}  // namespace velmora::update
