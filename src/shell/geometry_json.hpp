#pragma once
// Geometry as pages receive it: {"x", "y"} and {"width", "height"} in
// physical pixels, and monitors.

#include "base/json/value.hpp"
#include "webview/window_queries.hpp"

namespace velmora::shell {

base::JsonValue position_json(const webview::ScreenRect& rect);
base::JsonValue size_json(const webview::ScreenRect& rect);
// {"name", "position", "size", "workArea": {"position", "size"}, "scaleFactor"}
base::JsonValue monitor_json(const webview::MonitorInfo& monitor);

}  // namespace velmora::shell
