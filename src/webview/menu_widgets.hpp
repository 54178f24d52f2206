#pragma once
// Inside of the web-view layer: toolkit menus built from plain entries, for
// pop-up menus and the tray's menu. Included only by the layer's own
// sources.

#include <gtk/gtk.h>

#include <vector>

#include "webview/menu_bar.hpp"

namespace velmora::webview {

// A new menu (a floating reference) holding `entries`; it owns
// `on_activate`, which runs on the main thread with an activated entry's id.
GtkWidget* build_gtk_menu(const std::vector<MenuEntry>& entries, MenuActivated on_activate);
// Shows `entry` in every place of item `entry.key` below `menu`, one made
// by build_gtk_menu or a bar, as update_menu_bar_entries tells.
void update_gtk_menu(GtkWidget* menu, const MenuEntry& entry);

// The side of a square that a menu entry's icon is scaled down to fit.
inline constexpr int kMenuIconSide = 16;

}  // namespace velmora::webview
