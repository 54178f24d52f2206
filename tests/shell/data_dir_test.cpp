#include "shell/data_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "scoped_env.hpp"
#include "fixtures/temp_dir.hpp"

namespace velmora::shell {
namespace {

namespace fs = std::filesystem;

TEST(ResolvePersistentDataDir, OverrideThenApplicationDataFolders) {
  struct Case {
    std::optional<std::string> data_dir, appdata, xdg, home;
    std::string outcome;
  } cases[] = {
      {"rel/dir", "/appdata", "/xdg", "/home/u", "rel/dir"},
      {"", "/appdata", "/xdg", "/home/u", "/appdata/VelmoraAI"},
      {std::nullopt, "", "/xdg", "/home/u", "/xdg/VelmoraAI"},
      {std::nullopt, std::nullopt, "", "/home/u", "/home/u/.local/share/VelmoraAI"},
      {std::nullopt, "", "", "",
       "Cannot resolve persistent desktop data directory: APPDATA or HOME is not set"},
  };
  for (auto& c : cases) {
    ScopedEnv env;
    env.set("PELLOMAR_DATA_DIR", c.data_dir);
    env.set("APPDATA", c.appdata);
    env.set("XDG_DATA_HOME", c.xdg);
    env.set("HOME", c.home);
    auto dir = resolve_persistent_data_dir();
    EXPECT_EQ(dir ? dir->string() : dir.error(), c.outcome);
  }
}

struct LegacyCase {
  std::string name;
  enum class Data { absent, empty_folder, folder_with_file, file } data;
  bool legacy;
  bool moved;
  std::string stderr_text;  // with {legacy} and {data}
  bool fails;
};

TEST(ResolvePrivateDataDir, LegacyProfileMovesOnlyIntoAVacantPlace) {
  LegacyCase cases[] = {
      {"no legacy folder", LegacyCase::Data::absent, false, false, "", false},
      {"legacy into absent", LegacyCase::Data::absent, true, true, "", false},
      {"legacy into empty", LegacyCase::Data::empty_folder, true, true, "", false},
      {"data holds a file", LegacyCase::Data::folder_with_file, true, false,
       "#1143: keeping {legacy} as is, {data} already holds data\n", false},
      {"a file is in the way", LegacyCase::Data::file, true, false,
       "#1143: keeping {legacy} as is, {data} already holds data\n", true},
  };
  for (auto& c : cases) {
    testing::TempDir root;
    fs::path appdata = root.path() / "appdata";
    fs::path data = appdata / "VelmoraAI";
    fs::path legacy = appdata / "local.zelko.gui";
    fs::create_directories(appdata);
    if (c.data == LegacyCase::Data::empty_folder) fs::create_directory(data);
    if (c.data == LegacyCase::Data::folder_with_file) {
      fs::create_directory(data);
      std::ofstream(data / "keep.txt") << "mine";
    }
    if (c.data == LegacyCase::Data::file) std::ofstream(data) << "file";
    if (c.legacy) {
      fs::create_directory(legacy);
      std::ofstream(legacy / "old.txt") << "old";
    }
    ScopedEnv env;
    env.set("PELLOMAR_DATA_DIR", std::nullopt);
    env.set("APPDATA", appdata.string());

    ::testing::internal::CaptureStderr();
    auto dir = resolve_private_data_dir();
    std::string printed = ::testing::internal::GetCapturedStderr();

    std::string expected = c.stderr_text;
    for (auto [key, value] : {std::pair{"{legacy}", legacy.string()}, {"{data}", data.string()}})
      if (auto at = expected.find(key); at != std::string::npos) expected.replace(at, std::string(key).size(), value);
    EXPECT_EQ(printed, expected) << c.name;
    if (c.fails) {
      ASSERT_FALSE(dir) << c.name;
      EXPECT_TRUE(dir.error().starts_with("Cannot create private desktop data directory " +
                                          data.string() + ": "))
          << dir.error();
      continue;
    }
    ASSERT_TRUE(dir) << c.name << ": " << dir.error();
    EXPECT_EQ(*dir, data) << c.name;
    EXPECT_EQ(fs::exists(data / "old.txt"), c.moved) << c.name;
    EXPECT_EQ(fs::exists(legacy), c.legacy && !c.moved) << c.name;
  }
}

TEST(ResolvePrivateDataDir, OverrideIsCreatedAndCanonicalisedWithoutLegacyMove) {
  testing::TempDir root;
  fs::create_directory(root.path() / "local.zelko.gui");
  auto old_cwd = fs::current_path();
  fs::current_path(root.path());
  ScopedEnv env("PELLOMAR_DATA_DIR", "nested/../data");
  auto dir = resolve_private_data_dir();
  fs::current_path(old_cwd);
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, root.path() / "data");
  EXPECT_TRUE(fs::is_directory(root.path() / "local.zelko.gui"));
}

}  // namespace
}  // namespace velmora::shell
