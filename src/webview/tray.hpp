#pragma once
// An icon in the desktop's notification area: a StatusNotifierItem on the
// session bus, registered with the desktop's watcher. Without a watcher the
// item waits for one (a later watcher gets it registered) and the toolkit
// shows a plain status icon meanwhile. The desktop shows the item's icon,
// its label and, on a click, its menu; the item reports no clicks of its
// own. No toolkit type crosses this header.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "webview/app.hpp"
#include "webview/menu_bar.hpp"

namespace velmora::webview {

class TrayIcon {
 public:
  // A shown item with no icon, label or menu items. `id` names it to the
  // desktop (which may keep settings under it).
  static Result<TrayIcon> create(const App& app, const std::string& id);

  TrayIcon() = default;

  // A PNG file the desktop reads the icon from (it must stay until the
  // icon changes); nullopt for none.
  Result<void> set_icon(const std::optional<std::filesystem::path>& png) const;
  // The menu shown on a click; nullopt leaves an empty one.
  Result<void> set_menu(std::optional<std::vector<MenuEntry>> entries, MenuActivated on_activate) const;
  // Shows `entry` in every place of item `entry.key` in the menu, in place
  // (as update_menu_bar_entries does for a window's bar).
  Result<void> update_menu_entries(const MenuEntry& entry) const;
  // The text shown beside the icon and the item's name.
  Result<void> set_title(const std::string& title) const;
  Result<void> set_visible(bool visible) const;
  // Takes the item off the desktop at once; later calls fail. Dropping the
  // last copy of an icon does the same.
  Result<void> remove() const;

  // The item's object path on the session bus (where its properties are).
  std::string bus_path() const;

  struct Impl;

 private:
  explicit TrayIcon(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmora::webview
