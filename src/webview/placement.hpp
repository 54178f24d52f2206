#pragma once
// Where a restored window may go: its saved place is used only while the
// user can still reach its title bar on one of the screens now attached, and
// its saved size never exceeds the largest screen.

#include <cstdint>
#include <span>

#include "webview/types.hpp"

namespace velmora::webview {

struct Rect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// True when the top strip of `window` (where the title bar and its grip
// are) overlaps one work area by at least 64 pixels across (the whole width
// for a narrower window) and 16 pixels down (the whole height for a lower
// one).
bool placement_is_visible(const Rect& window, std::span<const Rect> work_areas);

// `size` made to fit into the largest work area; unchanged without areas.
Size clamp_to_work_areas(Size size, std::span<const Rect> work_areas);

// The smallest side a restored window is given, so that a saved size of a
// few pixels cannot leave it unusable.
inline constexpr Size kMinimumRestoredSize{320, 240};

// The size a window now `current` takes from a saved `size`: no side below
// kMinimumRestoredSize (a window made smaller than that on purpose keeps its
// own side as the floor) and, after that, none beyond the largest work area.
Size restored_size(Size size, Size current, std::span<const Rect> work_areas);

}  // namespace velmora::webview
