// Where restored windows may go, and the window-state file's contents.

#include <gtest/gtest.h>

#include <vector>

#include "webview/placement.hpp"
#include "webview/window_state_file.hpp"

namespace velmora::webview {
namespace {

// Two work areas side by side, as x, y, width, height: the first covers x 0 to 1920 and y 0 to
// 1040, the second x 1920 to 3200 and y 0 to 1024.
const std::vector<Rect> kTwoScreens{{0, 0, 1920, 1040}, {1920, 0, 1280, 1024}};

TEST(Placement, ASavedPlaceIsUsedOnlyWhileItsTitleBarCanBeReached) {
  struct Case {
    const char* what;
    Rect window;
    bool visible;
  };
  // The cases fix the limits. At least 64 pixels of width must lie on a screen (-736 + 800 = 64
  // passes, -737 leaves 63). The top edge may sit at most 16 pixels above a screen. Each screen is
  // checked on its own, so {1950, 1030} fails: its columns lie only on the second screen, which
  // ends at y 1024.
  const std::vector<Case> cases{
      {"inside the first screen", {100, 100, 800, 600}, true},
      {"on the second screen", {2000, 50, 800, 600}, true},
      {"across both screens", {1800, 100, 400, 300}, true},
      {"right of every screen", {3300, 100, 800, 600}, false},
      {"left of the first screen", {-900, 100, 800, 600}, false},
      {"64 pixels left on the first screen", {-736, 100, 800, 600}, true},
      {"63 pixels left on the first screen", {-737, 100, 800, 600}, false},
      {"title bar above the screens", {100, -600, 800, 600}, false},
      {"title bar 16 pixels below the top", {100, -16, 800, 600}, true},
      {"title bar only 15 pixels visible", {100, -17, 800, 600}, false},
      {"below every screen", {100, 1100, 800, 600}, false},
      {"below the first screen, on the second", {1950, 1030, 800, 600}, false},
      {"narrow window fully visible", {10, 10, 40, 30}, true},
      {"empty window", {10, 10, 0, 0}, false},
      {"far coordinates do not overflow", {2147483000, 2147483000, 800, 600}, false},
  };
  // The far case expects false even though x + width passes 2^31 - 1, and with no screens at all
  // no place counts as visible.
  for (const auto& c : cases) EXPECT_EQ(placement_is_visible(c.window, kTwoScreens), c.visible) << c.what;
  EXPECT_FALSE(placement_is_visible({100, 100, 800, 600}, {}));
}

TEST(Placement, ASavedSizeNeverExceedsTheLargestScreen) {
  struct Case {
    Size saved;
    Size expected;
  };
  // Width and height are capped separately at the largest of each among the screens, which here
  // are 1920 and 1040, both from the first screen; an empty screen list leaves the saved size as
  // it is.
  const std::vector<Case> cases{
      {{1000, 720}, {1000, 720}},
      {{4000, 720}, {1920, 720}},
      {{1000, 3000}, {1000, 1040}},
      {{5000, 5000}, {1920, 1040}},
  };
  for (const auto& c : cases) EXPECT_EQ(clamp_to_work_areas(c.saved, kTwoScreens), c.expected);
  EXPECT_EQ(clamp_to_work_areas({5000, 5000}, {}), (Size{5000, 5000}));
}

TEST(Placement, ARestoredSizeIsNeitherTooSmallNorTooLarge) {
  struct Case {
    const char* what;
    Size saved;
    Size current;
    Size expected;
  };
  // A small dimension rises to kMinimumRestoredSize but never above the window's current size, so
  // 1 x 1 on a 100 x 80 window stays 100 x 80; a large one is cut, so 9000 high becomes 1040.
  const std::vector<Case> cases{
      {"an ordinary size", {640, 480}, {1000, 720}, {640, 480}},
      {"one pixel", {1, 1}, {1000, 720}, kMinimumRestoredSize},
      {"too narrow only", {10, 700}, {1000, 720}, {kMinimumRestoredSize.width, 700}},
      {"too low only", {900, 3}, {1000, 720}, {900, kMinimumRestoredSize.height}},
      {"a window made smaller than the floor keeps its own floor", {1, 1}, {100, 80}, {100, 80}},
      {"too small one way, too large the other", {1, 9000}, {1000, 720}, {kMinimumRestoredSize.width, 1040}},
  };
  for (const auto& c : cases) EXPECT_EQ(restored_size(c.saved, c.current, kTwoScreens), c.expected) << c.what;
}

TEST(WindowStateFile, RoundTripsEveryEntry) {
  // Fields run x, y, width, height, maximized; the expected text keeps members and entries in byte
  // order, keeps negative coordinates, and writes the Cyrillic label as raw UTF-8.
  SavedWindowStates states{{"main", {-20, 35, 1000, 720, true}}, {"другое", {0, 0, 1, 1, false}}};
  std::string text = encode_window_states(states);
  EXPECT_EQ(text,
            "{\"main\":{\"height\":720,\"maximized\":true,\"width\":1000,\"x\":-20,\"y\":35},"
            "\"другое\":{\"height\":1,\"maximized\":false,\"width\":1,\"x\":0,\"y\":0}}");
  auto back = decode_window_states(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, states);
}

TEST(WindowStateFile, EntriesOfTheWrongShapeAreSkipped) {
  // Each malformed entry is dropped alone while the rest still decode: no size, zero width, a
  // fraction, a width beyond 32 bits, a text flag, or an array in place of an object.
  auto states = decode_window_states(
      "{\"good\":{\"x\":1,\"y\":2,\"width\":3,\"height\":4,\"maximized\":false},"
      "\"no-size\":{\"x\":1,\"y\":2,\"maximized\":false},"
      "\"zero-width\":{\"x\":1,\"y\":2,\"width\":0,\"height\":4,\"maximized\":false},"
      "\"float\":{\"x\":1.5,\"y\":2,\"width\":3,\"height\":4,\"maximized\":false},"
      "\"huge\":{\"x\":1,\"y\":2,\"width\":99999999999,\"height\":4,\"maximized\":false},"
      "\"text-flag\":{\"x\":1,\"y\":2,\"width\":3,\"height\":4,\"maximized\":\"no\"},"
      "\"list\":[1,2]}");
  ASSERT_TRUE(states) << states.error();
  ASSERT_EQ(states->size(), 1u);
  EXPECT_EQ(states->at("good"), (SavedWindowState{1, 2, 3, 4, false}));
}

TEST(WindowStateFile, ADocumentThatIsNoObjectIsAnError) {
  // Only a whole JSON object with nothing after it decodes.
  for (const char* text : {"[]", "null", "{", "", "{\"a\":1} x"}) EXPECT_FALSE(decode_window_states(text)) << text;
}

}  // namespace
}  // namespace velmora::webview
