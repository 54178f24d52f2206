#pragma once
// Geometry as pages receive it: {"x", "y"} and {"width", "height"} in
// physical pixels, and monitors.

#include "update_state/json/value.hpp"
#include "webview/window_queries.hpp"

namespace velmora::shell {

update_state::JsonValue position_json(const webview::ScreenRect& rect);
update_state::JsonValue size_json(const webview::ScreenRect& rect);
// {"name", "position", "size", "workArea": {"position", "size"}, "scaleFactor"}
update_state::JsonValue monitor_json(const webview::MonitorInfo& monitor);

}  // namespace velmora::shell
