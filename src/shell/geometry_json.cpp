/*
 * Turns screen rectangles and monitor descriptions into the JSON objects pages receive;
 * monitor_json builds its position, size and work area from the other two.
 */
#include "shell/geometry_json.hpp"

namespace velmora::shell {

using base::JsonObject;
using base::JsonValue;

JsonValue position_json(const webview::ScreenRect& rect) {
  return JsonObject{{"x", std::int64_t(rect.x)}, {"y", std::int64_t(rect.y)}};
}

JsonValue size_json(const webview::ScreenRect& rect) {
  return JsonObject{{"width", std::uint64_t(rect.width)}, {"height", std::uint64_t(rect.height)}};
}

JsonValue monitor_json(const webview::MonitorInfo& monitor) {
  // A monitor without a name gets JSON null.
  return JsonObject{
      {"name", monitor.name ? JsonValue(*monitor.name) : JsonValue(nullptr)},
      {"position", position_json(monitor.bounds)},
      {"size", size_json(monitor.bounds)},
      {"workArea", JsonObject{{"position", position_json(monitor.work_area)}, {"size", size_json(monitor.work_area)}}},
      {"scaleFactor", monitor.scale_factor},
  };
}

}  // namespace velmora::shell
