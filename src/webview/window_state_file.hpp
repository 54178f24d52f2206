#pragma once
// The contents of the window-state file: per window label, the place and
// size the window had while not maximized, and whether it was maximized.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace velmora::webview {

struct SavedWindowState {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool maximized = false;
  friend bool operator==(const SavedWindowState&, const SavedWindowState&) = default;
};

using SavedWindowStates = std::map<std::string, SavedWindowState>;

// {"main":{"height":720,"maximized":false,"width":1000,"x":10,"y":20}}
std::string encode_window_states(const SavedWindowStates& states);

// Entries that are not objects with the five members of the right kinds
// are skipped; a document that is not a JSON object is an error.
Result<SavedWindowStates> decode_window_states(std::string_view text);

}  // namespace velmora::webview
