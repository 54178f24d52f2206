#include "update_state/files/pinned_directories.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "fixtures/temp_dir.hpp"
#include "update_state/files/reparse.hpp"

namespace velmora::update_state {
namespace {

namespace fs = std::filesystem;
using velmora::testing::TempDir;
using velmora::testing::write_text;

std::vector<fs::path> ancestors_from(fs::path path) {
  std::vector<fs::path> out;
  while (true) {
    out.push_back(path);
    if (path.parent_path() == path) return out;
    path = path.parent_path();
  }
}

TEST(PinParentDirectories, HoldsEveryExistingAncestorNearestFirst) {
  TempDir dir;
  fs::create_directories(dir / "a");
  auto pins = pin_parent_directories(dir / "a" / "missing" / "deeper" / "file.json");
  ASSERT_TRUE(pins) << pins.error();
  std::vector<fs::path> held;
  for (const HeldDirectory& pin : *pins) {
    held.push_back(pin.path);
    EXPECT_TRUE(pin.fd);
    EXPECT_EQ(pin.identity, directory_identity(pin.path).value());
  }
  EXPECT_EQ(held, ancestors_from(dir / "a"));
}

TEST(PinParentDirectories, Refusals) {
  TempDir dir;
  fs::create_directories(dir / "real");
  write_text(dir / "real" / "file", "x");
  fs::create_directory_symlink(dir / "real", dir / "link");
  const struct {
    fs::path path;
    std::string error;
  } cases[] = {
      {dir / "real" / "file" / "child", "Invalid recovery parent handle"},
      {dir / "real" / "file" / "deeper" / "child", "Invalid recovery parent handle"},
      {dir / "link" / "child", "Reparse update path: " + (dir / "link").string()},
      {"/", "No recovery parent"},
      {"relative-name", "No recovery parent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto pins = pin_parent_directories(c.path);
    ASSERT_FALSE(pins);
    EXPECT_EQ(pins.error(), c.error);
  }
}

}  // namespace
}  // namespace velmora::update_state
