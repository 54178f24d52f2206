#pragma once
// Native menus of a window: a menu bar above its web view and pop-up
// menus, built from plain entries (no toolkit type crosses this header).
// A bar is built whole from the entries, or one item's places in it are
// changed in place.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "webview/image_decode.hpp"
#include "webview/types.hpp"
#include "webview/window.hpp"

namespace velmora::webview {

struct MenuEntry {
  enum class Kind { Item, Check, Separator, Submenu };
  Kind kind = Kind::Item;
  // Names the item the entry shows, the same in every place it has; 0 for
  // none.
  std::uint64_t key = 0;
  std::string id;
  // Shared with the item and its other places: a place holds a pointer,
  // not a copy. Null is no text.
  std::shared_ptr<const std::string> text;
  bool enabled = true;
  bool checked = false;
  std::string accelerator;  // "CmdOrCtrl+Shift+S"; empty for none
  std::vector<MenuEntry> children;
  // A picture before the text (items only), shared as the text is; larger
  // ones are scaled down to the toolkit's menu icon size.
  std::shared_ptr<const RgbaImage> icon;
  // Compares the text and pictures, not where they are held.
  friend bool operator==(const MenuEntry& a, const MenuEntry& b);
};

// The entry's text; empty for none.
const std::string& text_of(const MenuEntry& entry);

// `picture` scaled down (never up) to fit the toolkit's menu icon size.
RgbaImage menu_icon_picture(const RgbaImage& picture);

// Called on the main thread with the id of the activated entry.
using MenuActivated = std::function<void(const std::string& id)>;

// Puts a menu bar with `entries` on the window (nullopt removes it).
Result<void> set_menu_bar(const Window& window, std::optional<std::vector<MenuEntry>> entries,
                          MenuActivated on_activate);
// Shows `entry` in every place of item `entry.key` in the window's bar:
// the widget of each place changes in place (one of another type, an item
// that gains or loses its picture, is replaced where it stands); their
// submenus stay as they are. No bar, or no such place, changes nothing.
Result<void> update_menu_bar_entries(const Window& window, const MenuEntry& entry);
// The window's menu bar as the toolkit holds it: each entry's kind, label,
// sensitivity, check state, accelerator and icon pixels (ids and keys are
// not read back and come back empty). Nullopt without a bar.
Result<std::optional<std::vector<MenuEntry>>> read_menu_bar(const Window& window);
// Shows `entries` as a pop-up menu at `at` (logical pixels inside the
// window), by default at the pointer.
Result<void> popup_menu(const Window& window, std::vector<MenuEntry> entries, std::optional<Position> at,
                        MenuActivated on_activate);
// Activates the bar's entry at `path` (indexes from the top), as a click
// does.
Result<void> activate_menu_bar_entry(const Window& window, std::vector<std::size_t> path);

}  // namespace velmora::webview
