/*
 * Keeps the menu graph in step and turns it into toolkit entries. Each node points down through
 * `items` and up through `parents`, one parent entry per place it holds. insert_items,
 * remove_item, remove_item_at and the destructor are what keep both lists in step. Because one
 * submenu may sit in several containers, every walk either tracks visited nodes or caches results
 * per node, and entries_of copies a shared submenu into each place. insert_items refuses cycles
 * before the bounds walk runs. on_activate builds the callback a shown bar or pop-up calls with an
 * item id, and routes it to a toggle, a predefined action or the "menu" event.
 */
#include "shell/menu_nodes.hpp"

#include <algorithm>
#include <atomic>
#include <unordered_map>

#include "shell/command_args.hpp"
#include "shell/event_bus.hpp"

namespace velmora::shell {

using base::JsonValue;

bool is_container(const MenuNode& node) { return node.kind == "Menu" || node.kind == "Submenu"; }

// Starts at 1 and is shared by all nodes, so each node in the process gets a distinct key.
std::uint64_t MenuNode::fresh_key() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1);
}

// Text and icon are shared pointers, not copies. Kinds other than Submenu, Check and the Separator
// predefined keep the MenuEntry default kind, and `children` is left empty.
webview::MenuEntry entry_of(const MenuNode& item) {
  webview::MenuEntry entry;
  entry.key = item.key;
  entry.id = item.id;
  entry.text = item.text;
  entry.enabled = item.enabled;
  entry.checked = item.checked;
  entry.accelerator = item.accelerator;
  entry.icon = item.icon;
  if (item.kind == "Submenu")
    entry.kind = webview::MenuEntry::Kind::Submenu;
  else if (item.kind == "Check")
    entry.kind = webview::MenuEntry::Kind::Check;
  else if (item.predefined == "Separator")
    entry.kind = webview::MenuEntry::Kind::Separator;
  return entry;
}

std::vector<webview::MenuEntry> entries_of(const MenuNode& container) {
  std::vector<webview::MenuEntry> out;
  for (const auto& item : container.items) {
    out.push_back(entry_of(*item));
    // A submenu held in two places is expanded into each. Recursion ends because insert_items
    // refuses cycles.
    if (item->kind == "Submenu") out.back().children = entries_of(*item);
  }
  return out;
}

std::shared_ptr<const webview::RgbaImage> item_icon(const std::optional<webview::RgbaImage>& picture) {
  // No picture gives a null icon, which is how "no icon" is stored.
  if (!picture) return nullptr;
  return std::make_shared<const webview::RgbaImage>(webview::menu_icon_picture(*picture));
}

namespace {

// A submenu can sit in several menus, so the same node is reached by many
// roads: each search and count below visits it once.

std::shared_ptr<MenuNode> find_below(const MenuNode& container, const std::string& id,
                                     std::unordered_set<const MenuNode*>& searched) {
  // A container reached a second time returns nothing. Item ids are compared before descending, so
  // a direct child wins over a deeper match with the same id.
  if (!searched.insert(&container).second) return nullptr;
  for (const auto& item : container.items) {
    if (item->id == id) return item;
    if (is_container(*item))
      if (auto found = find_below(*item, id, searched)) return found;
  }
  return nullptr;
}

struct Shape {
  std::size_t levels = 0;
  std::size_t entries = 0;  // stops counting past kMaxMenuEntries
  std::size_t bytes = 0;    // stops counting past kMaxMenuBytes
};

// What one place of `item` holds besides its submenu's entries.
std::size_t entry_bytes(const MenuNode& item) {
  // Text, id, accelerator and icon pixel bytes count for each place; the kind and predefined name
  // do not.
  return item.text->size() + item.id.size() + item.accelerator.size() + (item.icon ? item.icon->rgba.size() : 0);
}

Shape shape_of(const MenuNode& node, std::unordered_map<const MenuNode*, Shape>& known) {
  // A non-container adds no levels, entries or bytes of its own; its own entry is counted by the
  // caller.
  if (!is_container(node)) return {};
  if (auto it = known.find(&node); it != known.end()) return it->second;
  Shape shape{1, 0, 0};
  for (const auto& item : node.items) {
    const Shape below = shape_of(*item, known);
    // A menu of plain items has 1 level; adding a submenu of plain items makes it 2.
    shape.levels = std::max(shape.levels, below.levels + 1);
    // Capped at one past the bound, so the sum cannot overflow and still trips the check. A menu
    // holding submenu S twice, where S has 3 items, counts (1+3)+(1+3) = 8.
    shape.entries = std::min(shape.entries + 1 + below.entries, kMaxMenuEntries + 1);
    shape.bytes = std::min(shape.bytes + entry_bytes(*item) + below.bytes, kMaxMenuBytes + 1);
  }
  // Cached per node, so a shared submenu is walked once and its counts are added at each place.
  known.emplace(&node, shape);
  return shape;
}

// Whether the menus among `holders` that nothing holds keep within the
// bounds (the others are parts of them).
Result<void> check_bounds(const MenuHolders& holders) {
  // One cache serves all roots, so subtrees shared between roots are also computed once.
  std::unordered_map<const MenuNode*, Shape> known;
  for (const MenuNode* holder : holders) {
    // self_and_holders follows parents to the top, so each checked node's roots are in `holders`
    // too.
    if (!holder->parents.empty()) continue;
    const Shape shape = shape_of(*holder, known);
    if (shape.levels > kMaxMenuLevels)
      return fail("menus may nest at most " + std::to_string(kMaxMenuLevels) + " levels deep");
    if (shape.entries > kMaxMenuEntries)
      return fail("a menu may hold at most " + std::to_string(kMaxMenuEntries) +
                  " entries, counting those of its submenus wherever they appear");
    if (shape.bytes > kMaxMenuBytes)
      return fail("a menu may hold at most " + std::to_string(kMaxMenuBytes / (1024 * 1024)) +
                  " MiB of text and icons in its entries, counting those of its submenus wherever they appear");
  }
  return ok();
}

void leave_parent_once(MenuNode& item, const MenuNode& parent) {
  // Only one occurrence is removed, because an item held twice by the same menu appears twice in
  // its parents.
  auto place = std::ranges::find(item.parents, &parent);
  if (place != item.parents.end()) item.parents.erase(place);
}

}  // namespace

MenuHolders self_and_holders(const MenuNode& node) {
  std::vector<const MenuNode*> todo{&node};
  // The set stops repeats when a menu is reached through two submenus, and it keeps the climb
  // finite.
  MenuHolders out{&node};
  while (!todo.empty()) {
    const MenuNode* next = todo.back();
    todo.pop_back();
    for (const MenuNode* parent : next->parents)
      if (out.insert(parent).second) todo.push_back(parent);
  }
  return out;
}

Result<void> check_menu_bounds(const MenuNode& node) { return check_bounds(self_and_holders(node)); }

MenuNode::~MenuNode() {
  // std::erase removes every occurrence. An item listed twice loses both entries on the first
  // pass, and the second pass finds nothing.
  for (const auto& item : items) std::erase(item->parents, this);
}

std::shared_ptr<MenuNode> find_by_id(const MenuNode& container, const std::string& id) {
  std::unordered_set<const MenuNode*> searched;
  return find_below(container, id, searched);
}

Result<void> insert_items(const std::shared_ptr<MenuNode>& menu, std::size_t at,
                          const std::vector<std::shared_ptr<MenuNode>>& added) {
  // Checked before anything changes: the counts below walk down from the
  // menus above, which only ends while no submenu holds itself.
  const auto holders = self_and_holders(*menu);
  // For example, A holds B and B is asked to hold A: the holders of B are {B, A}, so A is found
  // and refused with ", which it holds".
  for (const auto& item : added) {
    if (!holders.contains(item.get())) continue;
    const std::string refused =
        "a menu cannot hold itself: \"" + item->id + "\" cannot be placed in \"" + menu->id + "\"";
    return fail(item == menu ? refused : refused + ", which it holds");
  }
  // `at` must not exceed the size; callers pass 0, the size or a value checked by position_arg.
  const auto first = menu->items.begin() + std::ptrdiff_t(at);
  menu->items.insert(first, added.begin(), added.end());
  // One parent entry per added occurrence, so adding the same item twice records the menu twice.
  for (const auto& item : added) item->parents.push_back(menu.get());
  // The holders gathered before the insertion are still every holder, since the new items sit
  // below `menu`.
  auto within = check_bounds(holders);
  if (!within) {
    // Undoes exactly one parent entry per added item, matching the push_back above.
    for (const auto& item : added) leave_parent_once(*item, *menu);
    const auto undo = menu->items.begin() + std::ptrdiff_t(at);
    menu->items.erase(undo, undo + std::ptrdiff_t(added.size()));
  }
  return within;
}

void remove_item(MenuNode& menu, std::shared_ptr<MenuNode> item) {
  // Every place of the item in the menu goes. The parent pointers go only if at least one place
  // existed.
  if (std::erase(menu.items, item) > 0) std::erase(item->parents, &menu);
}

std::shared_ptr<MenuNode> remove_item_at(MenuNode& menu, std::size_t position) {
  // Requires position < size; remove_at checks this before calling.
  auto item = menu.items[position];
  menu.items.erase(menu.items.begin() + std::ptrdiff_t(position));
  leave_parent_once(*item, menu);
  return item;
}

webview::MenuActivated on_activate(const webview::App& app, std::shared_ptr<MenuNode> menu, std::string label) {
  return [app, menu = std::move(menu), label = std::move(label)](const std::string& id) {
    // Only `menu`, the root given when the bar or pop-up was built, is searched. An id missing
    // from it is ignored.
    auto item = find_by_id(*menu, id);
    if (!item) return;
    if (item->kind == "Check") {
      // Toggled before the predefined checks, though a Check is never Predefined.
      item->checked = !item->checked;
      // The clicked widget has ticked itself; the item's other places (other
      // bars, tray menus, other places of a shared submenu) change in place,
      // and a widget set to its new tick does not count as activated.
      update_shown_item(app, *item);
    }
    if (item->predefined == "CloseWindow") {
      // CloseWindow and Quit emit no "menu" event; Quit requests exit code 0.
      if (auto window = app.get_window(label)) (void)window->close();
      return;
    }
    if (item->predefined == "Quit") {
      (void)app.request_exit(0);
      return;
    }
    (void)emit_event(app, "menu", JsonValue(id));
  };
}

Result<std::shared_ptr<MenuNode>> menu_arg(const Invocation& invocation, const std::string& key) {
  return menu_from(invocation, *TRY(required_arg(invocation, key)), key);
}

Result<std::shared_ptr<MenuNode>> menu_from(const Invocation& invocation, const JsonValue& value,
                                            const std::string& key) {
  // Needs exactly two elements with an unsigned first. The kind element is not compared, and the
  // rid is cut to 32 bits for the lookup.
  const bool pair = value.is_list() && value.as_list().size() == 2 && value.as_list()[0].is_u64();
  if (!pair) return fail(invalid_args(invocation, key, "expected a menu as [rid, kind]"));
  const std::uint64_t rid = value.as_list()[0].as_u64();
  auto table = TRY(page_resources(invocation));
  auto node = std::dynamic_pointer_cast<MenuNode>(table->find(std::uint32_t(rid)));
  if (!node) return fail(unknown_resource(rid));
  if (!is_container(*node)) return fail(invalid_args(invocation, key, "a " + node->kind + " is not a menu"));
  return node;
}

}  // namespace velmora::shell
