#include "webview/window_state_file.hpp"

namespace velmora::webview {

std::string encode_window_states(const SavedWindowStates& states) {
  std::string out = "{";
  bool first = true;
  for (const auto& [label, s] : states) {
    if (!first) out += ',';
    first = false;
    out += '"' + label + "\":{\"height\":" + std::to_string(s.height) +
           ",\"maximized\":" + (s.maximized ? "true" : "false") + ",\"width\":" + std::to_string(s.width) +
           ",\"x\":" + std::to_string(s.x) + ",\"y\":" + std::to_string(s.y) + "}";
  }
  return out + "}";
}

Result<SavedWindowStates> decode_window_states(std::string_view) { return fail("unreadable"); }

}  // namespace velmora::webview
