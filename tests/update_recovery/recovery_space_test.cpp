// The space estimate and the free-space checks of an installation's
// prepare: sums and overflows of the estimate, the folder that stands for a
// path that does not exist yet, and the checks against real volumes (small
// tmpfs mounts, so the free space is known and does not move).

#include "update_recovery/transaction/recovery_space.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <limits>
#include <string>

#include "fixtures/error_text.hpp"
#include "update_recovery/model/recovery_intent.hpp"
#include "update_recovery/prepare_fixtures.hpp"

namespace velmora::update_recovery {
namespace {

using namespace testing;
using velmora::testing::error_text;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kMiB16 = 16'777'216;

TEST(RecoverySpace, SumsOfInventories) {
  EXPECT_EQ(error_text(sum_inventory_sizes(JsonValue(JsonList{}))), "File count limit");
  EXPECT_EQ(error_text(sum_inventory_sizes(JsonValue(JsonObject{}))), "File count limit");
  EXPECT_EQ(error_text(sum_inventory_sizes(JsonValue())), "File count limit");
  auto sum = sum_inventory_sizes(inventory_of({{"a.txt", "12345"}, {"b/c.txt", "xy"}, {"d", ""}}));
  ASSERT_TRUE(sum) << sum.error();
  EXPECT_EQ(*sum, 7u);
}

TEST(RecoverySpace, SumsOfSkillSetData) {
  const JsonValue catalog = signing::skills_catalog(
      JsonList{signing::skill_entry("alpha", JsonList{signing::file_entry("SKILL.md", "# Alpha\n")})});
  // The skill's one file and the set file, which is the compact catalog.
  const std::uint64_t set_file = base::write_json(catalog).size();
  auto sum = sum_skill_data_sizes(catalog, 100);
  ASSERT_TRUE(sum) << sum.error();
  EXPECT_EQ(*sum, 100 + 8 + set_file);
  EXPECT_EQ(error_text(sum_skill_data_sizes(catalog, kMax - 8 - set_file)), "");
  EXPECT_EQ(error_text(sum_skill_data_sizes(catalog, kMax - 7 - set_file)), "Recovery space overflow");
  EXPECT_EQ(error_text(sum_skill_data_sizes(JsonValue(), 0)), "Skill schema");
}

TEST(RecoverySpace, NeedAndItsOverflows) {
  struct Row {
    const char* name;
    RecoverySpaceTerms terms;
    std::string expected;  // "" with the needs below
    std::uint64_t install = 0;
    std::uint64_t data = 0;
  };
  const std::vector<Row> rows = {
      {"every term once", {1, 2, 3, 4, 5, 6, 7}, "", 1 + 2 + 3 + 2 * 4 + 2 * 6 + 3 * (7 + kMiB16), 2 * 5 + kMiB16},
      {"nothing but the records", {}, "", 3 * kMiB16, kMiB16},
      {"largest skills", {.skills = (kMax >> 1) - 8'388'608}, "", 3 * kMiB16, kMax - 1},
      {"skills past the largest", {.skills = (kMax >> 1) - 8'388'607}, "Recovery space overflow"},
      {"seed of 2^63", {.seed = std::uint64_t{1} << 63}, "Recovery space overflow"},
      {"bootstrap of 2^63", {.bootstrap = std::uint64_t{1} << 63}, "Recovery space overflow"},
      {"application past the end", {.app = kMax - 3 * kMiB16 + 1}, "Recovery space overflow"},
      {"application up to the end", {.app = kMax - 3 * kMiB16}, "", kMax, kMiB16},
      {"old files past the end", {.app = kMax / 2, .old_app = kMax / 2, .old_seed = 2}, "Recovery space overflow"},
      {"probe past the end", {.probe = kMax - kMiB16 + 1}, "Recovery metadata space overflow"},
      {"probe tripled past the end", {.probe = kMax / 3 - kMiB16 + 1}, "Recovery metadata space overflow"},
  };
  for (const Row& row : rows) {
    auto need = recovery_space_need(row.terms);
    EXPECT_EQ(error_text(need), row.expected) << row.name;
    if (need && row.expected.empty()) {
      EXPECT_EQ(need->install, row.install) << row.name;
      EXPECT_EQ(need->data, row.data) << row.name;
    }
  }
}

TEST(RecoverySpace, NearestExistingFolderAndMetadata) {
  velmora::testing::TempDir dir;
  write_file(dir / "a" / "file", "12345");
  fs::create_symlink(dir / "a", dir / "link");
  fs::create_symlink(dir / "missing", dir / "dangling");
  EXPECT_EQ(nearest_existing_directory(dir / "a"), dir / "a");
  EXPECT_EQ(nearest_existing_directory(dir / "a" / "b" / "c"), dir / "a");
  EXPECT_EQ(nearest_existing_directory(dir / "a" / "file" / "x"), dir / "a");
  EXPECT_EQ(nearest_existing_directory(dir / "link" / "x"), dir / "link");
  EXPECT_EQ(nearest_existing_directory("no-such-velmora-folder/x"), std::nullopt);

  const std::optional<PathMetadata> file = metadata_or_none(dir / "link" / "file");
  ASSERT_TRUE(file);
  EXPECT_FALSE(file->directory);
  EXPECT_EQ(file->size, 5u);
  ASSERT_TRUE(metadata_or_none(dir / "link"));
  EXPECT_TRUE(metadata_or_none(dir / "link")->directory);
  EXPECT_FALSE(metadata_or_none(dir / "dangling"));
  EXPECT_FALSE(metadata_or_none(dir / "a" / "file" / "x"));
}

// A tmpfs of `size` bytes at `path`, unmounted when dropped.
struct Tmpfs {
  fs::path path;
  bool mounted = false;
  Tmpfs(fs::path where, std::uint64_t size) : path(std::move(where)) {
    fs::create_directories(path);
    const std::string options = "size=" + std::to_string(size);
    mounted = ::mount("none", path.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~Tmpfs() {
    if (mounted) ::umount2(path.c_str(), MNT_DETACH);
  }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;
};

TEST(RecoverySpace, FreeSpaceOfTheVolume) {
  velmora::testing::TempDir dir;
  Tmpfs volume(dir / "volume", 1 << 20);
  if (!volume.mounted) GTEST_SKIP() << "mounting is not allowed here";
  const std::uint64_t available = fs::space(volume.path).available;
  ASSERT_GT(available, 0u);
  const fs::path root = volume.path / "install" / "not-yet";
  EXPECT_EQ(error_text(ensure_recovery_space(root, available)), "");
  EXPECT_EQ(error_text(ensure_recovery_space(root, available + 1)),
            "Insufficient recovery space: need " + std::to_string(available + 1) + " bytes, available " +
                std::to_string(available));
  EXPECT_EQ(error_text(ensure_recovery_space("no-such-velmora-folder/x", 0)), "No existing recovery volume");
  fs::create_directory(volume.path / "real");
  fs::create_symlink(volume.path / "real", volume.path / "link");
  EXPECT_EQ(error_text(ensure_recovery_space(volume.path / "link" / "x", 0)),
            "Reparse update path: " + (volume.path / "link").string());
}

// The number in "need {n} bytes", 0 when the text has none.
std::uint64_t need_in(const std::string& text) {
  const std::string prefix = "Insufficient recovery space: need ";
  if (!text.starts_with(prefix)) return 0;
  return std::stoull(text.substr(prefix.size()));
}

std::string available_in(const std::string& text) { return text.substr(text.rfind(' ') + 1); }

// A fresh installation whose install root and data root lie on a small or a
// large volume. The small volume cannot hold either need; the large one
// holds both.
TEST(RecoverySpace, PrepareChecksEachVolumeBeforeItWrites) {
  velmora::testing::TempDir volumes;
  Tmpfs small(volumes / "small", 4 << 20);
  Tmpfs large(volumes / "large", std::uint64_t{1} << 30);
  if (!small.mounted || !large.mounted) GTEST_SKIP() << "mounting is not allowed here";
  const std::string small_free = std::to_string(fs::space(small.path).available);

  struct Outcome {
    std::string text;
    std::uint64_t need = 0;
  };
  // Equal path lengths on both volumes, so the records measured are equal.
  const auto prepare_on = [&](const Tmpfs& install_volume, const Tmpfs& data_volume) {
    PrepareFixture f;
    fs::create_directories(data_volume.path / "profiles");
    f.use_roots(install_volume.path / "install", data_volume.path / "profiles" / "data");
    const std::string text = error_text(f.prepare());
    if (!text.empty()) {
      // Refused before the first write: no install root, no stage.
      EXPECT_FALSE(fs::exists(f.install)) << text;
      EXPECT_TRUE(fs::is_empty(data_volume.path / "profiles")) << text;
    } else {
      EXPECT_TRUE(read_recovery_intent(f.context)) << "prepared on the large volume";
    }
    fs::remove_all(f.install);
    fs::remove_all(data_volume.path / "profiles");
    return Outcome{text, need_in(text)};
  };

  const Outcome install_small = prepare_on(small, large);
  const Outcome data_small = prepare_on(large, small);
  const Outcome both_small = prepare_on(small, small);
  const Outcome both_large = prepare_on(large, large);
  for (const Outcome* refused : {&install_small, &data_small, &both_small}) {
    EXPECT_NE(refused->need, 0u) << refused->text;
    EXPECT_EQ(available_in(refused->text), small_free) << refused->text;
  }
  EXPECT_EQ(both_large.text, "");
  // Install need: the records alone take 3 x 16 MiB; data need: 16 MiB and
  // twice the few bytes of skills.
  EXPECT_GT(install_small.need, 3 * kMiB16);
  EXPECT_GT(data_small.need, kMiB16);
  EXPECT_LT(data_small.need, kMiB16 + 65'536);
  // One volume: one check of both needs together.
  EXPECT_EQ(both_small.need, install_small.need + data_small.need);
}

}  // namespace
}  // namespace velmora::update_recovery
