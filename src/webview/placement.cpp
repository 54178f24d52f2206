/*
 * Checks whether a saved window rectangle can still be reached on the attached work areas, and
 * bounds a saved size from below and by the largest area. placement_is_visible tests only the
 * window's top strip against each area in turn. clamp_to_work_areas picks the area with the most
 * pixels. restored_size applies the minimum first and only then that clamp.
 */
#include "webview/placement.hpp"

#include <algorithm>

namespace velmora::webview {

namespace {
// The height of the top strip that is tested, and the overlap needed inside it; each minimum is
// cut down to the window's own size.
constexpr std::int64_t kMinVisibleWidth = 64;
constexpr std::int64_t kMinVisibleHeight = 16;
constexpr std::int64_t kTitleStrip = 32;
}  // namespace

bool placement_is_visible(const Rect& window, std::span<const Rect> work_areas) {
  if (window.width <= 0 || window.height <= 0) return false;
  // Edges are computed in 64 bits so that x + width cannot overflow the 32-bit fields.
  const std::int64_t left = window.x;
  const std::int64_t top = window.y;
  const std::int64_t right = left + window.width;
  const std::int64_t strip_bottom = top + std::min<std::int64_t>(window.height, kTitleStrip);
  const std::int64_t need_w = std::min<std::int64_t>(window.width, kMinVisibleWidth);
  const std::int64_t need_h = std::min<std::int64_t>(strip_bottom - top, kMinVisibleHeight);
  for (const Rect& area : work_areas) {
    const std::int64_t a_left = area.x;
    const std::int64_t a_top = area.y;
    const std::int64_t a_right = a_left + area.width;
    const std::int64_t a_bottom = a_top + area.height;
    // Overlap of the strip with one area: a window whose top is at -20 has a strip from -20 to 12,
    // which overlaps an area starting at y 0 by only 12 rows, fewer than 16, so that area fails.
    const std::int64_t w = std::min(right, a_right) - std::max(left, a_left);
    const std::int64_t h = std::min(strip_bottom, a_bottom) - std::max(top, a_top);
    if (w >= need_w && h >= need_h) return true;
  }
  return false;
}

Size clamp_to_work_areas(Size size, std::span<const Rect> work_areas) {
  if (work_areas.empty()) return size;
  const Rect* largest = &work_areas[0];
  for (const Rect& area : work_areas) {
    // Areas are compared in 64 bits, and on a tie the earlier area stays; both sides come from
    // this one area even when another area is wider or taller.
    if (std::int64_t(area.width) * area.height > std::int64_t(largest->width) * largest->height) largest = &area;
  }
  // A side of the area that is 0 or negative leaves that side of size unchanged.
  if (largest->width > 0) size.width = std::min<std::uint32_t>(size.width, largest->width);
  if (largest->height > 0) size.height = std::min<std::uint32_t>(size.height, largest->height);
  return size;
}

Size restored_size(Size size, Size current, std::span<const Rect> work_areas) {
  // A saved 100x50 with the window now at 800x600 becomes 320x240 before clamping; with the window
  // now 200 wide, the width floor is 200 instead of 320.
  const std::uint32_t min_width = std::min(kMinimumRestoredSize.width, current.width);
  const std::uint32_t min_height = std::min(kMinimumRestoredSize.height, current.height);
  return clamp_to_work_areas({std::max(size.width, min_width), std::max(size.height, min_height)}, work_areas);
}

}  // namespace velmora::webview
