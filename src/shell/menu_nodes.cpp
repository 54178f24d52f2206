#include "shell/menu_nodes.hpp"

#include "shell/command_args.hpp"
#include "shell/event_bus.hpp"

namespace velmora::shell {

using update_state::JsonValue;

bool is_container(const MenuNode& node) { return node.kind == "Menu" || node.kind == "Submenu"; }

std::vector<webview::MenuEntry> entries_of(const MenuNode& container) {
  std::vector<webview::MenuEntry> out;
  for (const auto& item : container.items) {
    webview::MenuEntry entry;
    entry.id = item->id;
    entry.text = item->text;
    entry.enabled = item->enabled;
    entry.checked = item->checked;
    entry.accelerator = item->accelerator;
    entry.icon = item->icon;
    if (item->kind == "Submenu") {
      entry.kind = webview::MenuEntry::Kind::Submenu;
      entry.children = entries_of(*item);
    } else if (item->kind == "Check") {
      entry.kind = webview::MenuEntry::Kind::Check;
    } else if (item->predefined == "Separator") {
      entry.kind = webview::MenuEntry::Kind::Separator;
    }
    out.push_back(std::move(entry));
  }
  return out;
}

std::shared_ptr<MenuNode> find_by_id(const MenuNode& container, const std::string& id) {
  for (const auto& item : container.items) {
    if (item->id == id) return item;
    if (is_container(*item))
      if (auto found = find_by_id(*item, id)) return found;
  }
  return nullptr;
}

webview::MenuActivated on_activate(const webview::App& app, std::shared_ptr<MenuNode> menu, std::string label) {
  return [app, menu = std::move(menu), label = std::move(label)](const std::string& id) {
    auto item = find_by_id(*menu, id);
    if (!item) return;
    if (item->kind == "Check") item->checked = !item->checked;
    if (item->predefined == "CloseWindow") {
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
