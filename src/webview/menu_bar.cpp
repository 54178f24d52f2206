/*
 * Builds toolkit menu bars and pop-up menus from MenuEntry trees, changes items in place by key,
 * reads a bar back into entries, and activates bar entries by index path. Each item widget carries
 * its entry's id, key and written accelerator as object data. The top menu or bar owns one
 * Activation holding the callback, and every item below it, submenus included, shares that
 * pointer. show_state is the one place that turns an entry's sensitivity, check state, picture and
 * accelerator into widget state, both when an item is built and when it is updated. The bar sits
 * in a vertical box that content_box puts between the window and its web view on first use.
 */
#include "webview/menu_bar.hpp"

#include <algorithm>

#include "webview/menu_widgets.hpp"
#include "webview/pixbufs.hpp"
#include "webview/toolkit_objects.hpp"

namespace velmora::webview {
namespace {

// Object-data names: the entry id as a g_strdup'd string, the entry key as a heap std::uint64_t,
// the accelerator as the caller wrote it, and the Activation on the top menu or bar.
constexpr const char* kIdKey = "velmora-menu-id";
constexpr const char* kItemKey = "velmora-menu-key";
constexpr const char* kAcceleratorKey = "velmora-menu-accelerator";
constexpr const char* kActivationKey = "velmora-menu-activation";

// Holds the callback for one top menu or bar; allocated with new, owned by that widget's object
// data and deleted by free_activation when the widget is destroyed.
struct Activation {
  MenuActivated on_activate;
};

// "CmdOrCtrl+Shift+S" as the toolkit writes it ("<Primary><Shift>s").
std::string toolkit_accelerator(const std::string& accelerator) {
  // Splits on '+' and maps each modifier name, ignoring ASCII case, to its toolkit tag in the
  // order written; the last part that is not a modifier is kept as the key, so "CmdOrCtrl+Shift+S"
  // gives "<Primary><Shift>" with key "S".
  std::string out;
  std::string key;
  std::size_t start = 0;
  // The <= lets the part after the last '+' be read (or the whole string when there is none): when
  // find fails, end is the size, and start then moves past it and ends the loop.
  while (start <= accelerator.size()) {
    std::size_t end = accelerator.find('+', start);
    if (end == std::string::npos) end = accelerator.size();
    std::string part = accelerator.substr(start, end - start);
    std::string lower;
    for (char c : part) lower += char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower == "cmdorctrl" || lower == "commandorcontrol" || lower == "ctrl" || lower == "control")
      out += "<Primary>";
    else if (lower == "shift")
      out += "<Shift>";
    else if (lower == "alt" || lower == "option")
      out += "<Alt>";
    else if (lower == "super" || lower == "cmd" || lower == "command" || lower == "meta")
      out += "<Super>";
    else
      key = part;
    start = end + 1;
  }
  // A one-letter key is lowercased, so "S" becomes "s" and the result is "<Primary><Shift>s";
  // longer names such as "F5" are kept as written.
  if (key.size() == 1) key = std::string(1, char(key[0] >= 'A' && key[0] <= 'Z' ? key[0] - 'A' + 'a' : key[0]));
  return out + key;
}

// Connected to the activate signal of every item that is neither a separator nor a submenu, with
// the shared Activation as data; reports the item's stored id, or an empty string when it has
// none.
void on_item_activate(GtkMenuItem* item, gpointer data) {
  // A check item is toggled by the toolkit before this runs; a change made
  // by set_active from our own code is not an activation.
  if (g_object_get_data(G_OBJECT(item), "velmora-menu-quiet")) return;
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kIdKey));
  auto* activation = static_cast<Activation*>(data);
  if (activation->on_activate) activation->on_activate(id ? id : "");
}

// Declared ahead because build_item and build_menu call each other for submenus.
GtkWidget* build_menu(const std::vector<MenuEntry>& entries, Activation* activation, GtkWidget* shell);

// The picture scaled down to fit the menu icon size (never up); null for a
// picture without pixels.
GdkPixbuf* menu_icon(const RgbaImage& image) {
  const int width = int(image.width);
  const int height = int(image.height);
  if (width == 0 || height == 0) return nullptr;
  GdkPixbuf* pixbuf = pixbuf_from_rgba(image);
  if (width <= kMenuIconSide && height <= kMenuIconSide) return pixbuf;
  // Scaling by the longer side keeps the aspect ratio: 64x32 gives a scale of 0.25 and 16x8. The
  // max(1, ...) keeps a thin side from rounding to 0, so 100x1 gives 16x1.
  const double scale = double(kMenuIconSide) / double(std::max(width, height));
  GdkPixbuf* scaled = gdk_pixbuf_scale_simple(pixbuf, std::max(1, int(width * scale)), std::max(1, int(height * scale)),
                                              GDK_INTERP_BILINEAR);
  // The scaled buffer is a new one, so the unscaled one is released and the caller owns only the
  // returned buffer.
  g_object_unref(pixbuf);
  return scaled;
}

// The toolkit's image item is the one that menus exported to the desktop
// (the tray's) carry icons of: an item with a picture needs one.
bool needs_image_item(const MenuEntry& entry) { return entry.kind == MenuEntry::Kind::Item && entry.icon; }

GtkWidget* new_item(const MenuEntry& entry) {
  // text_of returns a reference into entry or to a static empty string, so this pointer stays
  // valid for as long as entry does.
  const char* text = text_of(entry).c_str();
  switch (entry.kind) {
    case MenuEntry::Kind::Separator: return gtk_separator_menu_item_new();
    case MenuEntry::Kind::Check: return gtk_check_menu_item_new_with_label(text);
    case MenuEntry::Kind::Item:
    case MenuEntry::Kind::Submenu: break;
  }
  // A submenu never gets an image item, because needs_image_item is true only for Kind::Item.
  if (!needs_image_item(entry)) return gtk_menu_item_new_with_label(text);
  // The image item is deprecated in the toolkit; each use is fenced so that the build gives no
  // deprecation warnings.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkWidget* item = gtk_image_menu_item_new_with_label(text);
  gtk_image_menu_item_set_always_show_image(GTK_IMAGE_MENU_ITEM(item), TRUE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  return item;
}

// Whether `item` is the widget new_item makes for `entry`.
bool is_item_for(GtkWidget* item, const MenuEntry& entry) {
  // An update must replace the widget when it gains or loses its picture, or switches between
  // check and non-check, because those are different widget classes; other kind changes keep the
  // widget.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (bool(GTK_IS_IMAGE_MENU_ITEM(item)) != needs_image_item(entry)) return false;
  G_GNUC_END_IGNORE_DEPRECATIONS
  return bool(GTK_IS_CHECK_MENU_ITEM(item)) == (entry.kind == MenuEntry::Kind::Check);
}

// What the entry shows besides its text: sensitivity, check state, picture
// and accelerator; set when the item is made and whenever it changes.
void show_state(GtkWidget* item, const MenuEntry& entry) {
  gtk_widget_set_sensitive(item, entry.enabled);
  if (entry.kind == MenuEntry::Kind::Check) {
    // The flag is set only around set_active and cleared right after it, so toggles the user makes
    // later are still reported.
    g_object_set_data(G_OBJECT(item), "velmora-menu-quiet", GINT_TO_POINTER(1));
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), entry.checked);
    g_object_set_data(G_OBJECT(item), "velmora-menu-quiet", nullptr);
  }
  if (needs_image_item(entry)) {
    // menu_icon may return null for a picture without pixels. The image widget takes its own
    // reference to the buffer, so ours is released afterwards.
    GdkPixbuf* pixbuf = menu_icon(*entry.icon);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(item), gtk_image_new_from_pixbuf(pixbuf));
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (pixbuf) g_object_unref(pixbuf);
  }
  // Submenu items show no accelerator, so their label and stored accelerator are left untouched.
  if (entry.kind == MenuEntry::Kind::Submenu) return;
  guint key = 0;
  GdkModifierType mods{};
  // An accelerator the toolkit cannot parse leaves key at 0, which shows as none.
  if (!entry.accelerator.empty()) gtk_accelerator_parse(toolkit_accelerator(entry.accelerator).c_str(), &key, &mods);
  GtkWidget* label = gtk_bin_get_child(GTK_BIN(item));
  // The label is set when a key is given, or when an accelerator was stored before, so clearing
  // one also removes it from the label; this reads the stored value before the next line
  // overwrites it.
  if (GTK_IS_ACCEL_LABEL(label) && (key != 0 || g_object_get_data(G_OBJECT(item), kAcceleratorKey)))
    gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
  // Storing nullptr removes the data and frees the old string through g_free; read_shell falls
  // back to this text.
  g_object_set_data_full(G_OBJECT(item), kAcceleratorKey,
                         entry.accelerator.empty() ? nullptr : g_strdup(entry.accelerator.c_str()), g_free);
}

// The pixels of an image item's picture.
std::optional<RgbaImage> read_icon(GtkWidget* item) {
  // Only image items whose picture is held as a pixel buffer are read back; any other item gives
  // no icon.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (!GTK_IS_IMAGE_MENU_ITEM(item)) return std::nullopt;
  GtkWidget* image = gtk_image_menu_item_get_image(GTK_IMAGE_MENU_ITEM(item));
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (!image || !GTK_IS_IMAGE(image) || gtk_image_get_storage_type(GTK_IMAGE(image)) != GTK_IMAGE_PIXBUF)
    return std::nullopt;
  return rgba_from_pixbuf(gtk_image_get_pixbuf(GTK_IMAGE(image)));
}

GtkWidget* build_item(const MenuEntry& entry, Activation* activation) {
  GtkWidget* item = new_item(entry);
  // Separators get no id or key, so update_shell never matches them and they report no activation.
  if (entry.kind == MenuEntry::Kind::Separator) return item;
  g_object_set_data_full(G_OBJECT(item), kIdKey, g_strdup(entry.id.c_str()), g_free);
  // The key lives on the heap with its own deleter, so it is freed together with the widget.
  g_object_set_data_full(G_OBJECT(item), kItemKey, new std::uint64_t(entry.key),
                         [](gpointer key) { delete static_cast<std::uint64_t*>(key); });
  show_state(item, entry);
  // A submenu shares the top menu's Activation, and its own item gets no activate handler, so
  // opening a submenu reports nothing.
  if (entry.kind == MenuEntry::Kind::Submenu)
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), build_menu(entry.children, activation, gtk_menu_new()));
  else
    g_signal_connect(item, "activate", G_CALLBACK(on_item_activate), activation);
  return item;
}

// Every place of item `entry.key` below `shell`, changed to show `entry`.
void update_shell(GtkWidget* shell, const MenuEntry& entry, Activation* activation) {
  // The returned list is a snapshot, so removing and inserting children below does not disturb
  // this walk. position counts along the snapshot and still matches the shell, since each insert
  // follows exactly one removal.
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  gint position = 0;
  for (GList* l = children; l; l = l->next, ++position) {
    GtkWidget* item = GTK_WIDGET(l->data);
    const auto* key = static_cast<const std::uint64_t*>(g_object_get_data(G_OBJECT(item), kItemKey));
    // Matches are searched at every depth: a matching item is updated here, and the walk then
    // still goes down into its submenu.
    if (key && *key == entry.key) {
      if (!is_item_for(item, entry)) {
        // Only an item without a submenu changes its type.
        GtkWidget* fresh = build_item(entry, activation);
        // The fresh item is built before the old one is removed and is inserted at the old index,
        // so an item at position 2 that gains a picture is replaced by an image item at position
        // 2.
        gtk_container_remove(GTK_CONTAINER(shell), item);
        gtk_menu_shell_insert(GTK_MENU_SHELL(shell), fresh, position);
        gtk_widget_show_all(fresh);
        // The old widget is gone and the fresh one was built whole from entry, so there is nothing
        // below it left to update.
        continue;
      }
      gtk_menu_item_set_label(GTK_MENU_ITEM(item), text_of(entry).c_str());
      show_state(item, entry);
    }
    if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(item))) update_shell(sub, entry, activation);
  }
  g_list_free(children);
}

// Used for the bar, for pop-ups and for every submenu; show_all makes the new items visible,
// because the toolkit creates widgets hidden.
GtkWidget* build_menu(const std::vector<MenuEntry>& entries, Activation* activation, GtkWidget* shell) {
  for (const MenuEntry& entry : entries) gtk_menu_shell_append(GTK_MENU_SHELL(shell), build_item(entry, activation));
  gtk_widget_show_all(shell);
  return shell;
}

// Ids and keys are not stored in a readable form here, so every entry comes back with an empty id
// and key 0.
std::vector<MenuEntry> read_shell(GtkWidget* shell) {
  std::vector<MenuEntry> out;
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* l = children; l; l = l->next) {
    GtkWidget* item = GTK_WIDGET(l->data);
    MenuEntry entry;
    if (GTK_IS_SEPARATOR_MENU_ITEM(item)) {
      entry.kind = MenuEntry::Kind::Separator;
      out.push_back(std::move(entry));
      continue;
    }
    const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
    entry.text = std::make_shared<const std::string>(label ? label : "");
    entry.enabled = gtk_widget_get_sensitive(item);
    if (GTK_IS_CHECK_MENU_ITEM(item)) {
      entry.kind = MenuEntry::Kind::Check;
      entry.checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item));
    }
    if (auto icon = read_icon(item)) entry.icon = std::make_shared<const RgbaImage>(std::move(*icon));
    // Submenu is set after Check, so it wins for an item that is both; the children are read
    // recursively.
    if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(item))) {
      entry.kind = MenuEntry::Kind::Submenu;
      entry.children = read_shell(sub);
    }
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(item));
    if (child && GTK_IS_ACCEL_LABEL(child)) {
      guint key = 0;
      GdkModifierType mods{};
      gtk_accel_label_get_accel(GTK_ACCEL_LABEL(child), &key, &mods);
      // Only a key that the label actually shows is reported, in the toolkit's notation rather
      // than as the caller wrote it; the stored text is used only when naming the key fails.
      if (key != 0) {
        const char* written = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kAcceleratorKey));
        gchar* name = gtk_accelerator_name(key, mods);
        // The toolkit's own form, which proves the key reached the label.
        entry.accelerator = name ? name : (written ? written : "");
        g_free(name);
      }
    }
    out.push_back(std::move(entry));
  }
  g_list_free(children);
  return out;
}

// The box that holds the bar above the view, made on first use.
GtkWidget* content_box(WindowCore& core) {
  // Made once and then reused, so a later set_menu_bar packs into the same box.
  if (core.content_box) return core.content_box;
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  GtkWidget* view = GTK_WIDGET(core.view);
  // The view is moved only while it is the window's direct child; the reference taken around the
  // removal keeps the removal from destroying the view.
  const bool view_in_window = gtk_widget_get_parent(view) == core.window;
  g_object_ref(view);
  if (view_in_window) gtk_container_remove(GTK_CONTAINER(core.window), view);
  gtk_container_add(GTK_CONTAINER(core.window), box);
  // Packed at the end with expand and fill, so the bar packed at the start in set_menu_bar sits
  // above the view and the view takes the remaining height.
  if (view_in_window) gtk_box_pack_end(GTK_BOX(box), view, TRUE, TRUE, 0);
  g_object_unref(view);
  gtk_widget_show(box);
  core.content_box = box;
  return box;
}

// Destroy notify for kActivationKey: the callback lives as long as the menu or bar that owns it.
void free_activation(gpointer data) { delete static_cast<Activation*>(data); }

}  // namespace

// The static empty string lets callers keep the returned reference, and its c_str, even when the
// entry has no text.
const std::string& text_of(const MenuEntry& entry) {
  static const std::string none;
  return entry.text ? *entry.text : none;
}

bool operator==(const MenuEntry& a, const MenuEntry& b) {
  // Pictures are equal when both pointers are the same (two nulls included) or both point to equal
  // pixels. Text compares by value through text_of, so null text equals an empty string, and
  // children compare recursively through the vector's ==.
  const bool same_icon = a.icon == b.icon || (a.icon && b.icon && *a.icon == *b.icon);
  return a.kind == b.kind && a.key == b.key && a.id == b.id && text_of(a) == text_of(b) && a.enabled == b.enabled &&
         a.checked == b.checked && a.accelerator == b.accelerator && a.children == b.children && same_icon;
}

// A picture without pixels comes back as given; any other picture goes through a toolkit buffer
// and is scaled when either side is larger than kMenuIconSide.
RgbaImage menu_icon_picture(const RgbaImage& picture) {
  GdkPixbuf* pixbuf = menu_icon(picture);
  if (!pixbuf) return picture;
  RgbaImage scaled = rgba_from_pixbuf(pixbuf);
  g_object_unref(pixbuf);
  return scaled;
}

GtkWidget* build_gtk_menu(const std::vector<MenuEntry>& entries, MenuActivated on_activate) {
  // The menu takes ownership of the Activation through its object data; the items built next hold
  // only its pointer.
  auto* activation = new Activation{std::move(on_activate)};
  GtkWidget* menu = gtk_menu_new();
  g_object_set_data_full(G_OBJECT(menu), kActivationKey, activation, free_activation);
  return build_menu(entries, activation, menu);
}

Result<void> set_menu_bar(const Window& window, std::optional<std::vector<MenuEntry>> entries,
                          MenuActivated on_activate) {
  return with_window(window.core(), [&](WindowCore& core) -> Result<void> {
    // The old bar is always destroyed first, which also clears core.menu_bar through its destroy
    // handler; nullopt then returns here and leaves the window with no bar.
    if (core.menu_bar) {
      gtk_widget_destroy(core.menu_bar);
      core.menu_bar = nullptr;
    }
    if (!entries) return ok();
    auto* activation = new Activation{std::move(on_activate)};
    GtkWidget* bar = gtk_menu_bar_new();
    g_object_set_data_full(G_OBJECT(bar), kActivationKey, activation, free_activation);
    build_menu(*entries, activation, bar);
    gtk_box_pack_start(GTK_BOX(content_box(core)), bar, FALSE, FALSE, 0);
    core.menu_bar = bar;
    // Clears the stored bar even when the toolkit destroys it from elsewhere; the comparison stops
    // it from clearing a newer bar that has replaced this one.
    g_signal_connect(bar, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer data) {
                       auto* c = static_cast<WindowCore*>(data);
                       if (c->menu_bar == w) c->menu_bar = nullptr;
                     }),
                     &core);
    return ok();
  });
}

void update_gtk_menu(GtkWidget* menu, const MenuEntry& entry) {
  // The Activation is taken from the menu's own data, so items that update_shell rebuilds report
  // to the same callback as the rest; menu must therefore be one made by build_gtk_menu or
  // set_menu_bar.
  update_shell(menu, entry, static_cast<Activation*>(g_object_get_data(G_OBJECT(menu), kActivationKey)));
}

Result<void> update_menu_bar_entries(const Window& window, const MenuEntry& entry) {
  return with_window(window.core(), [&](WindowCore& core) -> Result<void> {
    // With no bar nothing changes, and the call still succeeds.
    if (core.menu_bar) update_gtk_menu(core.menu_bar, entry);
    return ok();
  });
}

Result<std::optional<std::vector<MenuEntry>>> read_menu_bar(const Window& window) {
  return with_window(window.core(), [&](WindowCore& core) -> Result<std::optional<std::vector<MenuEntry>>> {
    // An empty optional means there is no bar; a bar with no items gives an empty vector instead.
    if (!core.menu_bar) return std::optional<std::vector<MenuEntry>>();
    return std::optional<std::vector<MenuEntry>>(read_shell(core.menu_bar));
  });
}

Result<void> popup_menu(const Window& window, std::vector<MenuEntry> entries, std::optional<Position> at,
                        MenuActivated on_activate) {
  return with_window(window.core(), [&](WindowCore& core) -> Result<void> {
    GtkWidget* menu = build_gtk_menu(entries, std::move(on_activate));
    gtk_menu_attach_to_widget(GTK_MENU(menu), core.window, nullptr);
    // The menu goes once it has been used or dismissed.
    g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* m, gpointer) {
                       // Destruction is put off until idle because the toolkit can emit deactivate
                       // before the chosen item's activate, and the item must still exist when
                       // that runs.
                       g_idle_add_full(
                           G_PRIORITY_DEFAULT_IDLE,
                           [](gpointer w) -> gboolean {
                             gtk_widget_destroy(GTK_WIDGET(w));
                             return G_SOURCE_REMOVE;
                           },
                           m, nullptr);
                     }),
                     nullptr);
    GdkWindow* target = gtk_widget_get_window(core.window);
    // Without a toolkit window, as before the window is shown, there is nowhere to place the menu.
    if (!target) return fail("the window is not shown");
    // A 1x1 rectangle at the point, with both gravities north-west, puts the menu's top-left
    // corner at that point.
    GdkRectangle rect{0, 0, 1, 1};
    if (at) {
      rect.x = at->x;
      rect.y = at->y;
    } else {
      GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(target)));
      // The pointer position is read relative to the window, the same frame that `at` uses.
      gdk_window_get_device_position(target, pointer, &rect.x, &rect.y, nullptr);
    }
    gtk_menu_popup_at_rect(GTK_MENU(menu), target, &rect, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
    return ok();
  });
}

Result<void> activate_menu_bar_entry(const Window& window, std::vector<std::size_t> path) {
  return with_window(window.core(), [&](WindowCore& core) -> Result<void> {
    GtkWidget* shell = core.menu_bar;
    GtkWidget* item = nullptr;
    // Each index picks a child of the current shell, and the child's submenu becomes the next
    // shell, so {1, 0} is the first entry of the second top-level menu. An index past the end, or
    // any further index below an item without a submenu, fails.
    for (std::size_t index : path) {
      if (!shell) return fail("no such menu entry");
      GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
      GList* at = g_list_nth(children, guint(index));
      item = at ? GTK_WIDGET(at->data) : nullptr;
      g_list_free(children);
      if (!item) return fail("no such menu entry");
      shell = GTK_IS_MENU_ITEM(item) ? gtk_menu_item_get_submenu(GTK_MENU_ITEM(item)) : nullptr;
    }
    // An empty path leaves item null and fails here.
    if (!item || !GTK_IS_MENU_ITEM(item)) return fail("no such menu entry");
    // Emits activate as a click does, so on_item_activate reports the item's id through the bar's
    // callback.
    gtk_menu_item_activate(GTK_MENU_ITEM(item));
    return ok();
  });
}

}  // namespace velmora::webview
