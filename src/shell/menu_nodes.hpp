#pragma once
// The menus pages build (menus, submenus and their items, held in the
// page's resource table) as the menu module and the tray share them: the
// toolkit entries they are shown as, and what activating an item does.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "shell/command_bridge.hpp"
#include "shell/resource_table.hpp"
#include "webview/app.hpp"
#include "webview/menu_bar.hpp"

namespace velmora::shell {

// How large a menu may grow. A menu is shown whole (window bar, tray menu,
// pop-up), a submenu once in every place that holds it, so its shape is
// bounded where it is built: the levels from a menu down to its deepest
// submenu, the menu's own level counted, the entries that showing it makes,
// and the bytes of text (ids and accelerators included) and icon pixels
// those entries hold. Each place is a widget with a copy of its own, so a
// place counts them again. The bytes leave room for every one of the
// entries to have a menu-size icon (1 KiB) and a line of text.
inline constexpr std::size_t kMaxMenuLevels = 32;
inline constexpr std::size_t kMaxMenuEntries = 10000;
inline constexpr std::size_t kMaxMenuBytes = 16 * 1024 * 1024;

struct MenuNode : PageResource {
  MenuNode() = default;
  MenuNode(const MenuNode&) = delete;
  MenuNode& operator=(const MenuNode&) = delete;
  // Leaves the parents of its items.
  ~MenuNode() override;

  // Names the node to the toolkit's entries made from it.
  const std::uint64_t key = fresh_key();
  std::string kind;  // Menu, Submenu, MenuItem, Check, Icon, Predefined
  std::string id;
  // Shared with every entry made from the node, as the icon is.
  std::shared_ptr<const std::string> text = std::make_shared<const std::string>();
  std::string accelerator;
  std::string predefined;  // for kind Predefined: Separator, CloseWindow, Quit
  bool enabled = true;
  bool checked = false;
  std::shared_ptr<const webview::RgbaImage> icon;  // for kind Icon
  std::uint32_t rid = 0;
  // Changed only through insert_items and the removals below, which keep
  // `parents` in step: the menus and submenus holding this node, once for
  // every place it has in them.
  std::vector<std::shared_ptr<MenuNode>> items;
  std::vector<MenuNode*> parents;

 private:
  static std::uint64_t fresh_key();
};

bool is_container(const MenuNode& node);

// `node` and every menu that holds it through submenus.
using MenuHolders = std::unordered_set<const MenuNode*>;
MenuHolders self_and_holders(const MenuNode& node);

// Whether every menu holding `node` keeps within kMaxMenuLevels,
// kMaxMenuEntries and kMaxMenuBytes; the error text names the bound passed.
Result<void> check_menu_bounds(const MenuNode& node);

// Puts `added` into `menu` before position `at` (at most its size). Refused,
// the menu unchanged, when a submenu would come to hold itself, or when
// some menu holding `menu` would grow past one of the bounds.
Result<void> insert_items(const std::shared_ptr<MenuNode>& menu, std::size_t at,
                          const std::vector<std::shared_ptr<MenuNode>>& added);

// Sets what `node` shows (its text, accelerator, icon, state). Refused, the
// node unchanged, when some menu holding it would come to hold more than
// kMaxMenuBytes; a state flag holds no bytes and is set without the walk.
template <typename T>
Result<void> set_shown(MenuNode& node, T MenuNode::*field, T value) {
  if constexpr (std::is_same_v<T, bool>) {
    node.*field = value;
    return ok();
  } else {
    T before = std::exchange(node.*field, std::move(value));
    auto within = check_menu_bounds(node);
    if (!within) node.*field = std::move(before);
    return within;
  }
}

// A picture as an item holds it: scaled down to the menu icon size once,
// when it is set, and then shared by every place that shows the item.
std::shared_ptr<const webview::RgbaImage> item_icon(const std::optional<webview::RgbaImage>& picture);

// Takes `item` out of `menu` wherever it is there.
void remove_item(MenuNode& menu, std::shared_ptr<MenuNode> item);
// Takes the item at `position` (less than the size) out and hands it over.
std::shared_ptr<MenuNode> remove_item_at(MenuNode& menu, std::size_t position);

// The items of a menu or submenu as the toolkit shows them.
std::vector<webview::MenuEntry> entries_of(const MenuNode& container);
// One item's entry, without the entries of its submenu.
webview::MenuEntry entry_of(const MenuNode& item);

// The item with `id` anywhere below `container`.
std::shared_ptr<MenuNode> find_by_id(const MenuNode& container, const std::string& id);

// What an activated item of `menu` does: a check item follows its toggle,
// and every window bar and tray menu that shows it shows the new tick (as
// update_shown_item changes it); the predefined items act (CloseWindow on
// window `label`), every other item is announced to the pages as the event
// "menu" with its id.
webview::MenuActivated on_activate(const webview::App& app, std::shared_ptr<MenuNode> menu, std::string label);

// The menu or submenu that argument `key` names as [rid, kind].
Result<std::shared_ptr<MenuNode>> menu_arg(const Invocation& invocation, const std::string& key);
// The same for a value found elsewhere (inside an options map); `key` names
// it in errors.
Result<std::shared_ptr<MenuNode>> menu_from(const Invocation& invocation, const base::JsonValue& value,
                                            const std::string& key);

// After `container` gained or lost items: the window bars and tray menus
// that hold it are built again, and no others.
void rebuild_shown_menus(const webview::App& app, const MenuNode& container);
// After a change of what `item` shows: its places in the window bars and
// tray menus that hold it change in place.
void update_shown_item(const webview::App& app, const MenuNode& item);
// The tray's parts of both: the tray menus among `holders`.
void rebuild_tray_menus(const webview::App& app, const MenuHolders& holders);
void update_tray_menus(const webview::App& app, const MenuHolders& holders, const webview::MenuEntry& entry);

}  // namespace velmora::shell
