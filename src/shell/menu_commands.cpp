// The menu module: menus, submenus and their items, held in the calling
// page's resource table, shown as a window's menu bar (the application's
// menu is the bar of every open window) or as a pop-up menu. Activating an
// item emits the event "menu" with the item's id to every page; the
// predefined "CloseWindow" and "Quit" items act themselves.

#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "shell/command_args.hpp"
#include "shell/image_args.hpp"
#include "shell/menu_nodes.hpp"
#include "shell/module_commands.hpp"
#include "shell/resource_table.hpp"
#include "webview/menu_bar.hpp"

namespace velmora::shell {

namespace {

using base::JsonList;
using base::JsonObject;
using base::JsonValue;

// Module name under which every command below is registered, through add_module_command.
constexpr std::string_view kModule = "menu";

// A process-wide counter that starts at 0, so generated ids run "menu-item-0", "menu-item-1", and
// so on across all pages. An id given in options is kept as it is, even when another node already
// uses it.
std::string fresh_id() {
  static std::atomic<std::uint64_t> next{0};
  return "menu-item-" + std::to_string(next.fetch_add(1));
}

// The menus shown as bars, by window label, and the application's menu.
struct ShownMenus {
  // Guards `bars` and `app_menu`. It is held only while they are copied or changed, never while a
  // toolkit call runs.
  std::mutex m;
  // Window label to the root menu shown as that window's bar. One label holds at most one menu,
  // and a newer call replaces it.
  std::map<std::string, std::shared_ptr<MenuNode>> bars;
  // The menu last given to set_as_app_menu. Only its previous value is read, to report what it
  // replaced.
  std::shared_ptr<MenuNode> app_menu;
};

// manage's result is discarded; the ShownMenus that callers get is whatever app.state returns
// afterwards.
std::shared_ptr<ShownMenus> shown_menus(const webview::App& app) {
  (void)app.manage(std::make_shared<ShownMenus>());
  return app.state<ShownMenus>();
}

// The [rid, id, kind] triple that pages receive for an item. Its first element is what item_from
// and menu_from accept back as a rid.
JsonValue item_json(const MenuNode& node) {
  return JsonValue(JsonList{JsonValue(std::uint64_t(node.rid)), JsonValue(node.id), JsonValue(node.kind)});
}

// Most commands name their target under "rid"; menu_from is used for other keys.
Result<std::shared_ptr<MenuNode>> node_arg(const Invocation& invocation, const std::string& key = "rid") {
  return resource_arg<MenuNode>(invocation, key);
}

// The item that "rid" names, which must be of `kind` (the one that has
// `what`).
Result<std::shared_ptr<MenuNode>> node_of_kind(const Invocation& invocation, const std::string& kind,
                                               const std::string& what) {
  auto node = TRY(node_arg(invocation));
  // For example, set_checked on a plain item is refused with "a MenuItem has no check".
  if (node->kind != kind) return fail(invalid_args(invocation, "rid", "a " + node->kind + " has no " + what));
  return node;
}

Result<std::shared_ptr<MenuNode>> container_arg(const Invocation& invocation) {
  auto node = TRY(node_arg(invocation));
  // Only the kinds "Menu" and "Submenu" hold items, so a plain, check, icon or predefined item is
  // refused here.
  if (!is_container(*node)) return fail(invalid_args(invocation, "rid", "a " + node->kind + " holds no items"));
  return node;
}

// The accepted predefined names, with the text used when options give none. "Separator" has none,
// and any name missing from this map is refused in make_node.
const std::map<std::string, std::string> kPredefinedTexts{
    {"Separator", ""}, {"CloseWindow", "Close Window"}, {"Quit", "Quit"}};

Result<std::shared_ptr<MenuNode>> make_node(const Invocation& invocation, const std::string& kind,
                                            const JsonValue& options);

// An item named by [rid, kind] (held by the page) or given by its options
// (an object whose kind is told by its members).
Result<std::shared_ptr<MenuNode>> item_from(const Invocation& invocation, const JsonValue& value) {
  // A list with a leading unsigned number is read as a reference. Only the rid is used, and the
  // kind element is never checked.
  if (value.is_list() && !value.as_list().empty() && value.as_list()[0].is_u64()) {
    auto table = TRY(page_resources(invocation));
    const auto& pair = value.as_list();
    const std::uint64_t rid = pair[0].as_u64();
    auto node = std::dynamic_pointer_cast<MenuNode>(table->find(std::uint32_t(rid)));
    if (!node) return fail(unknown_resource(rid));
    // Only a top-level menu is refused; a Submenu can be placed in several containers.
    if (node->kind == "Menu") return fail(invalid_args(invocation, "items", "a menu cannot be an item"));
    return node;
  }
  if (!value.is_object()) return fail(invalid_args(invocation, "items", "an item is [rid, kind] or its options"));
  // Later tests override earlier ones, so the last matching member wins. For example, {items: [],
  // checked: true} becomes a Check, and any object with "item" becomes a Predefined.
  std::string kind = "MenuItem";
  if (value.find("items")) kind = "Submenu";
  if (value.find("checked")) kind = "Check";
  if (value.find("icon")) kind = "Icon";
  if (value.find("item")) kind = "Predefined";
  return make_node(invocation, kind, value);
}

Result<std::vector<std::shared_ptr<MenuNode>>> items_from(const Invocation& invocation, const JsonValue* list) {
  std::vector<std::shared_ptr<MenuNode>> out;
  // A missing or null list gives no items, so a menu may be created empty.
  if (!list || list->is_null()) return out;
  if (!list->is_list()) return fail(invalid_args(invocation, "items", "expected a sequence"));
  // Items are made in order, and the first failure ends the whole call.
  for (const JsonValue& value : list->as_list()) out.push_back(TRY(item_from(invocation, value)));
  return out;
}

Result<std::shared_ptr<MenuNode>> make_node(const Invocation& invocation, const std::string& kind,
                                            const JsonValue& options) {
  static const std::set<std::string> kinds{"Menu", "Submenu", "MenuItem", "Check", "Predefined", "Icon"};
  // The kind is checked before anything else, so an unknown kind creates no node and registers
  // nothing.
  if (!kinds.contains(kind)) return fail(invalid_args(invocation, "kind", "unknown menu kind \"" + kind + "\""));
  // Null options are allowed and act as an empty map, so every text reads as empty and every flag
  // falls back to its default.
  if (!options.is_object() && !options.is_null()) return fail(invalid_args(invocation, "options", "expected a map"));
  // A member that is missing or not a string reads as "", so callers cannot tell absent from
  // empty.
  auto text_of = [&](const char* key) -> std::string {
    const JsonValue* v = options.is_object() ? options.find(key) : nullptr;
    return v && v->is_string() ? v->as_string() : std::string();
  };
  // A member that is missing or not a bool gives `fallback`: true for "enabled", false for
  // "checked".
  auto flag_of = [&](const char* key, bool fallback) {
    const JsonValue* v = options.is_object() ? options.find(key) : nullptr;
    return v && v->is_bool() ? v->as_bool() : fallback;
  };
  auto node = std::make_shared<MenuNode>();
  node->kind = kind;
  // An empty, missing or non-string "id" gets a generated one.
  node->id = text_of("id").empty() ? fresh_id() : text_of("id");
  std::string text = text_of("text");
  node->accelerator = text_of("accelerator");
  node->enabled = flag_of("enabled", true);
  node->checked = flag_of("checked", false);
  // Only an Icon item reads "icon", and it is scaled once here through item_icon. Other kinds
  // ignore the member, even though item_from chose Icon because of it.
  if (kind == "Icon")
    node->icon = item_icon(TRY(image_from(invocation, options.is_object() ? options.find("icon") : nullptr, "icon")));
  if (kind == "Predefined") {
    node->predefined = text_of("item");
    auto known = kPredefinedTexts.find(node->predefined);
    if (known == kPredefinedTexts.end())
      return fail("the predefined menu item \"" + node->predefined + "\" does not exist on this system");
    // Explicit text wins. {item: "CloseWindow"} shows "Close Window", while {item: "Quit", text:
    // "Exit"} shows "Exit".
    if (text.empty()) text = known->second;
  }
  node->text = std::make_shared<const std::string>(std::move(text));
  if (is_container(*node)) {
    // Nested items are made and registered in the page table first. If inserting them fails, this
    // node is never registered.
    auto items = TRY(items_from(invocation, options.is_object() ? options.find("items") : nullptr));
    if (auto placed = insert_items(node, 0, items); !placed)
      return fail(invalid_args(invocation, "items", placed.error()));
  }
  // Registered last, so `rid` stays 0 until every earlier step has succeeded.
  auto table = TRY(page_resources(invocation));
  node->rid = table->add(node);
  return node;
}

Result<void> show_bar(const webview::App& app, const std::string& label, const std::shared_ptr<MenuNode>& menu) {
  // A window that has closed since its bar was recorded ends here with an error.
  auto window = app.get_window(label);
  if (!window) return fail("window not found: " + label);
  // The whole bar is built again from the current tree. Activations are routed by `label`, so
  // CloseWindow closes this window.
  return webview::set_menu_bar(*window, entries_of(*menu), on_activate(app, menu, label));
}

// The bars whose menu is among `holders`.
std::map<std::string, std::shared_ptr<MenuNode>> bars_among(const webview::App& app, const MenuHolders& holders) {
  // Copies the matching entries under the lock, so the toolkit calls that follow run without
  // holding it.
  auto shown = shown_menus(app);
  std::map<std::string, std::shared_ptr<MenuNode>> out;
  std::lock_guard lock(shown->m);
  for (const auto& [label, menu] : shown->bars)
    if (holders.contains(menu.get())) out.emplace(label, menu);
  return out;
}

}  // namespace

void rebuild_shown_menus(const webview::App& app, const MenuNode& container) {
  // A change inside a submenu shows up in every bar whose root holds it at any depth, which is why
  // the holders are collected upward.
  const MenuHolders holders = self_and_holders(container);
  // Failures are ignored so that one closed window does not stop the other bars from being
  // rebuilt.
  for (const auto& [label, menu] : bars_among(app, holders)) (void)show_bar(app, label, menu);
  rebuild_tray_menus(app, holders);
}

void update_shown_item(const webview::App& app, const MenuNode& item) {
  const MenuHolders holders = self_and_holders(item);
  // A single entry is built and patched in place by its key, instead of rebuilding the whole bar.
  const webview::MenuEntry entry = entry_of(item);
  for (const auto& [label, menu] : bars_among(app, holders))
    if (auto window = app.get_window(label)) (void)webview::update_menu_bar_entries(*window, entry);
  update_tray_menus(app, holders, entry);
}

namespace {

Result<std::size_t> position_arg(const Invocation& invocation, std::size_t size) {
  const std::uint64_t position = TRY(unsigned_arg(invocation, "position"));
  // A position equal to the size appends. With 3 items, 3 is accepted and 4 is refused.
  if (position > size) return fail(invalid_args(invocation, "position", "past the end of the menu"));
  return std::size_t(position);
}

// `at_end_or` is the fixed place a command passes: 0 for prepend, none for append and insert.
Result<JsonValue> add_items(const Invocation& invocation, std::optional<std::size_t> at_end_or) {
  auto menu = TRY(container_arg(invocation));
  const JsonValue* list = TRY(required_arg(invocation, "items"));
  // The items are made, or looked up, before any position is read.
  auto added = TRY(items_from(invocation, list));
  std::size_t at = menu->items.size();
  if (at_end_or) at = *at_end_or;
  // The insert command shares append's handler; its full name ending in "|insert" makes it read
  // "position" instead.
  if (invocation.command.ends_with("|insert")) at = TRY(position_arg(invocation, menu->items.size()));
  // A cycle or exceeded bound leaves the menu unchanged and is reported under "items".
  if (auto placed = insert_items(menu, at, added); !placed)
    return fail(invalid_args(invocation, "items", placed.error()));
  rebuild_shown_menus(invocation.app, *menu);
  return JsonValue(nullptr);
}

// Sets what the item "rid" names shows and shows it where it is shown;
// `key` is the argument a refusal names.
template <typename T>
Result<JsonValue> show_set(const Invocation& invocation, MenuNode& node, T MenuNode::*field, T value,
                           const std::string& key) {
  // Bool fields are set without the bounds walk. Other fields are restored if a holding menu would
  // pass kMaxMenuBytes.
  if (auto set = set_shown(node, field, std::move(value)); !set)
    return fail(invalid_args(invocation, key, set.error()));
  // Runs only after a successful set, so a refused change leaves shown widgets untouched.
  update_shown_item(invocation.app, node);
  return JsonValue(nullptr);
}

}  // namespace

void add_menu_commands(CommandHandlers& handlers) {
  auto add = [&](std::string_view name, CommandHandler handler) {
    add_module_command(handlers, kModule, name, std::move(handler));
  };
  add("new", [](const Invocation& invocation) -> Result<JsonValue> {
    // "options" is optional, and a missing value is treated as null.
    const std::string kind = TRY(invocation.string_arg("kind"));
    const JsonValue* options = TRY(find_arg(invocation, "options"));
    auto node = TRY(make_node(invocation, kind, options ? *options : JsonValue(nullptr)));
    // Only [rid, id] is returned here, because the caller already knows the kind.
    return JsonValue(JsonList{JsonValue(std::uint64_t(node->rid)), JsonValue(node->id)});
  });
  add("create_default", [](const Invocation& invocation) -> Result<JsonValue> {
    // A menu with one "File" submenu holding Close Window, a separator and Quit. It is built
    // through make_node like any page-given options.
    JsonValue options(JsonObject{
        {"items", JsonValue(JsonList{JsonValue(JsonObject{
                      {"text", JsonValue("File")},
                      {"items", JsonValue(JsonList{JsonValue(JsonObject{{"item", JsonValue("CloseWindow")}}),
                                                   JsonValue(JsonObject{{"item", JsonValue("Separator")}}),
                                                   JsonValue(JsonObject{{"item", JsonValue("Quit")}})})}})})}});
    auto node = TRY(make_node(invocation, "Menu", options));
    return JsonValue(JsonList{JsonValue(std::uint64_t(node->rid)), JsonValue(node->id)});
  });
  // Append and insert share the same arguments; add_items tells them apart by command name.
  add("append", [](const Invocation& invocation) { return add_items(invocation, std::nullopt); });
  add("prepend", [](const Invocation& invocation) { return add_items(invocation, std::size_t(0)); });
  add("insert", [](const Invocation& invocation) { return add_items(invocation, std::nullopt); });
  add("remove", [](const Invocation& invocation) -> Result<JsonValue> {
    auto menu = TRY(container_arg(invocation));
    const JsonValue* named = TRY(required_arg(invocation, "item"));
    // The item may be named as [rid, kind] or by options. Options make a new node that no menu
    // holds, so removing it changes nothing.
    auto item = TRY(item_from(invocation, *named));
    // Every place of the item in this menu is removed, not only the first.
    remove_item(*menu, item);
    rebuild_shown_menus(invocation.app, *menu);
    return JsonValue(nullptr);
  });
  add("remove_at", [](const Invocation& invocation) -> Result<JsonValue> {
    auto menu = TRY(container_arg(invocation));
    const std::uint64_t position = TRY(unsigned_arg(invocation, "position"));
    // A position at or past the end is not an error; the command returns null and changes nothing.
    if (position >= menu->items.size()) return JsonValue(nullptr);
    auto removed = remove_item_at(*menu, std::size_t(position));
    rebuild_shown_menus(invocation.app, *menu);
    // The removed item is returned, so the page keeps its handle and can place it elsewhere.
    return item_json(*removed);
  });
  add("items", [](const Invocation& invocation) -> Result<JsonValue> {
    auto menu = TRY(container_arg(invocation));
    auto table = TRY(page_resources(invocation));
    JsonList out;
    for (const auto& item : menu->items) {
      // An item made inside another call is held by the page from now on.
      if (!table->find(item->rid)) item->rid = table->add(item);
      out.push_back(item_json(*item));
    }
    return JsonValue(std::move(out));
  });
  add("get", [](const Invocation& invocation) -> Result<JsonValue> {
    auto menu = TRY(container_arg(invocation));
    const std::string id = TRY(invocation.string_arg("id"));
    // The search goes depth-first through submenus and returns the first match in item order.
    auto item = find_by_id(*menu, id);
    if (!item) return JsonValue(nullptr);
    auto table = TRY(page_resources(invocation));
    // Same registration as in "items", so the returned rid can be used in later calls.
    if (!table->find(item->rid)) item->rid = table->add(item);
    return item_json(*item);
  });
  add("text",
      [](const Invocation& invocation) -> Result<JsonValue> { return JsonValue(*TRY(node_arg(invocation))->text); });
  add("set_text", [](const Invocation& invocation) -> Result<JsonValue> {
    auto node = TRY(node_arg(invocation));
    // A fresh shared string, so entries already built from the old text keep the old one until
    // they are updated.
    auto text = std::make_shared<const std::string>(TRY(invocation.string_arg("text")));
    return show_set(invocation, *node, &MenuNode::text, std::move(text), "text");
  });
  add("is_enabled",
      [](const Invocation& invocation) -> Result<JsonValue> { return JsonValue(TRY(node_arg(invocation))->enabled); });
  add("set_enabled", [](const Invocation& invocation) -> Result<JsonValue> {
    auto node = TRY(node_arg(invocation));
    return show_set(invocation, *node, &MenuNode::enabled, TRY(bool_arg(invocation, "enabled")), "enabled");
  });
  add("is_checked", [](const Invocation& invocation) -> Result<JsonValue> {
    auto node = TRY(node_of_kind(invocation, "Check", "check"));
    return JsonValue(node->checked);
  });
  add("set_checked", [](const Invocation& invocation) -> Result<JsonValue> {
    auto node = TRY(node_of_kind(invocation, "Check", "check"));
    return show_set(invocation, *node, &MenuNode::checked, TRY(bool_arg(invocation, "checked")), "checked");
  });
  add("set_accelerator", [](const Invocation& invocation) -> Result<JsonValue> {
    auto node = TRY(node_arg(invocation));
    // An absent or null accelerator becomes "", which clears it.
    std::string accelerator = TRY(invocation.optional_string_arg("accelerator")).value_or("");
    return show_set(invocation, *node, &MenuNode::accelerator, std::move(accelerator), "accelerator");
  });
  add("set_icon", [](const Invocation& invocation) -> Result<JsonValue> {
    auto node = TRY(node_of_kind(invocation, "Icon", "icon"));
    // The new picture is scaled once before the bounds check, and set_shown restores the old icon
    // on refusal.
    return show_set(invocation, *node, &MenuNode::icon, item_icon(TRY(image_arg(invocation, "icon"))), "icon");
  });
  add("set_as_window_menu", [](const Invocation& invocation) -> Result<JsonValue> {
    auto menu = TRY(container_arg(invocation));
    const webview::Window window = TRY(target_window(invocation));
    auto shown = shown_menus(invocation.app);
    std::shared_ptr<MenuNode> previous;
    {
      std::lock_guard lock(shown->m);
      // Creates the slot on first use. `previous` is null when the window had no bar.
      auto& slot = shown->bars[window.label()];
      previous = slot;
      // The record changes before the bar is shown, under the lock, and the toolkit call comes
      // after the lock is released.
      slot = menu;
    }
    TRY(show_bar(invocation.app, window.label(), menu));
    // Returns the replaced menu as [rid, id, kind], or null when there was none.
    return previous ? item_json(*previous) : JsonValue(nullptr);
  });
  add("set_as_app_menu", [](const Invocation& invocation) -> Result<JsonValue> {
    auto menu = TRY(container_arg(invocation));
    auto shown = shown_menus(invocation.app);
    std::shared_ptr<MenuNode> previous;
    std::vector<std::string> labels;
    {
      std::lock_guard lock(shown->m);
      previous = shown->app_menu;
      shown->app_menu = menu;
      // Every window open now gets this menu as its bar, replacing any menu set through
      // set_as_window_menu.
      for (const auto& [label, window] : invocation.app.windows()) {
        shown->bars[label] = menu;
        labels.push_back(label);
      }
    }
    // Shown after the lock is released, and a failure on one window does not stop the others.
    for (const auto& label : labels) (void)show_bar(invocation.app, label, menu);
    return previous ? item_json(*previous) : JsonValue(nullptr);
  });
  // Registered only so that these names exist; each call always fails with the command's name.
  for (std::string_view name : {"set_as_help_menu_for_nsapp", "set_as_windows_menu_for_nsapp"})
    add(name, [](const Invocation& invocation) -> Result<JsonValue> {
      return fail(invocation.command + " is only available on macOS");
    });
  add("popup", [](const Invocation& invocation) -> Result<JsonValue> {
    auto menu = TRY(container_arg(invocation));
    const webview::Window window = TRY(target_window(invocation));
    std::optional<webview::Position> at;
    // Without "at", the toolkit receives no position.
    if (const JsonValue* point = TRY(find_arg(invocation, "at")); point) {
      // Unsigned, signed and floating numbers are all accepted; any other type gives nothing, and
      // the "at" error follows.
      auto coordinate = [](const JsonValue* v) -> std::optional<double> {
        if (!v) return std::nullopt;
        if (v->is_u64()) return double(v->as_u64());
        if (v->is_i64()) return double(v->as_i64());
        if (v->is_double()) return v->as_double();
        return std::nullopt;
      };
      auto x = coordinate(point->is_object() ? point->find("x") : nullptr);
      auto y = coordinate(point->is_object() ? point->find("y") : nullptr);
      if (!x || !y) return fail(invalid_args(invocation, "at", "expected {x, y} in logical pixels"));
      // The int32 cast drops fractions toward zero, so {x: 10.7, y: 20} becomes (10, 20).
      at = webview::Position{std::int32_t(*x), std::int32_t(*y)};
    }
    // The tree is copied into entries at this moment, so later changes do not reach an open
    // pop-up. Activations route through the target window's label.
    TRY(webview::popup_menu(window, entries_of(*menu), at, on_activate(invocation.app, menu, window.label())));
    return JsonValue(nullptr);
  });
}

}  // namespace velmora::shell
