#pragma once
// Settings of the window-state persistence: which windows keep their place,
// size and maximized state across runs, and in which file.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::webview {

// Aspects of a window's state, as bit flags.
namespace StateFlags {
inline constexpr unsigned Size = 1;
inline constexpr unsigned Position = 2;
inline constexpr unsigned Maximized = 4;
inline constexpr unsigned All = Size | Position | Maximized;
}  // namespace StateFlags

struct WindowStateSettings {
  std::filesystem::path file;
  // Aspects saved and restored automatically.
  unsigned flags = StateFlags::All;
  // Labels never saved or restored.
  std::vector<std::string> denylist;
  // For every other label: true when the window is persisted.
  std::function<bool(std::string_view label)> filter;
  // Labels not restored when the window is created (the caller restores
  // them itself, for example before showing a hidden window).
  std::vector<std::string> skip_initial_restore;
};

}  // namespace velmora::webview
