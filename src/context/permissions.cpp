#include "context/permissions.hpp"

#include <set>

namespace velmora::context {

namespace {

struct ModuleCommands {
  std::string_view module;  // "window"
  std::vector<std::string_view> defaults;
  std::vector<std::string_view> others;
};

// The built-in modules: the commands of each module's default group, then
// the commands that no default group allows.
const std::vector<ModuleCommands>& builtin_modules() {
  static const std::vector<ModuleCommands> modules{
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
        "tauri_version", "version"},
       {"app_hide", "app_show", "default_window_icon", "fetch_data_store_identifiers", "remove_data_store",
        "set_app_theme", "set_dock_visibility"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}, {}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}, {}},
      {"menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
        "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
        "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
        "text"},
       {}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
       {}},
      {"resources", {"close"}, {}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
        "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
       {}},
      {"webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"},
       {"clear_all_browsing_data", "create_webview", "create_webview_window", "print", "reparent",
        "set_webview_auto_resize", "set_webview_background_color", "set_webview_focus", "set_webview_position",
        "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide", "webview_show"}},
      {"window",
       {"activity_name",  "available_monitors", "current_monitor", "cursor_position",  "get_all_windows",
        "inner_position", "inner_size",         "internal_toggle_maximize",            "is_always_on_top",
        "is_closable",    "is_decorated",       "is_enabled",      "is_focused",       "is_fullscreen",
        "is_maximizable", "is_maximized",       "is_minimizable",  "is_minimized",     "is_resizable",
        "is_visible",     "monitor_from_point", "outer_position",  "outer_size",       "primary_monitor",
        "scale_factor",   "scene_identifier",   "theme",           "title"},
       {"center",
        "close",
        "create",
        "destroy",
        "hide",
        "maximize",
        "minimize",
        "request_user_attention",
        "set_always_on_bottom",
        "set_always_on_top",
        "set_background_color",
        "set_badge_count",
        "set_badge_label",
        "set_closable",
        "set_content_protected",
        "set_cursor_grab",
        "set_cursor_icon",
        "set_cursor_position",
        "set_cursor_visible",
        "set_decorations",
        "set_effects",
        "set_enabled",
        "set_focus",
        "set_focusable",
        "set_fullscreen",
        "set_icon",
        "set_ignore_cursor_events",
        "set_max_size",
        "set_maximizable",
        "set_min_size",
        "set_minimizable",
        "set_overlay_icon",
        "set_position",
        "set_progress_bar",
        "set_resizable",
        "set_shadow",
        "set_simple_fullscreen",
        "set_size",
        "set_size_constraints",
        "set_skip_taskbar",
        "set_theme",
        "set_title",
        "set_title_bar_style",
        "set_visible_on_all_workspaces",
        "show",
        "start_dragging",
        "start_resize_dragging",
        "toggle_maximize",
        "unmaximize",
        "unminimize"}},
  };
  return modules;
}

// The window-state plug-in's commands: none is granted.
const std::vector<std::string_view> kWindowStateCommands{"filename", "restore_state", "save_window_state"};

std::string rule_suffix(std::string_view command) {
  std::string out(command);
  for (char& c : out)
    if (c == '_') c = '-';
  return out;
}

// An allow rule and a deny rule for each command.
void add_rules(PermissionManifest& manifest, std::string_view command_name, const std::string& command_id) {
  std::string suffix = rule_suffix(command_name);
  PermissionRule allow{"allow-" + suffix, {command_id}, {}};
  PermissionRule deny{"deny-" + suffix, {}, {command_id}};
  manifest.rules.emplace(allow.identifier, allow);
  manifest.rules.emplace(deny.identifier, deny);
}

PermissionManifest module_manifest(const ModuleCommands& module) {
  PermissionManifest manifest;
  manifest.key = "core:" + std::string(module.module);
  PermissionGroup group{"default", "", {}};
  for (auto name : module.defaults) {
    add_rules(manifest, name, module_command_id(module.module, name));
    group.members.push_back("allow-" + rule_suffix(name));
  }
  for (auto name : module.others) add_rules(manifest, name, module_command_id(module.module, name));
  manifest.default_group = std::move(group);
  return manifest;
}

// Splits "<manifest>:<id>" at its last colon; a bare id belongs to the
// program's own manifest.
std::pair<std::string, std::string> split_reference(std::string_view reference) {
  auto colon = reference.rfind(':');
  if (colon == std::string_view::npos) return {std::string(kAppManifest), std::string(reference)};
  return {std::string(reference.substr(0, colon)), std::string(reference.substr(colon + 1))};
}

struct Expansion {
  std::set<std::string> allowed;
  std::set<std::string> denied;
};

Result<void> expand(const PermissionCatalogue& catalogue, std::string_view reference, const std::string& context_manifest,
                    Expansion& out, int depth) {
  if (depth > 16) return fail("permission groups nest too deeply at \"" + std::string(reference) + "\"");
  auto [manifest_key, id] = reference.find(':') == std::string_view::npos && !context_manifest.empty()
                                ? std::pair{context_manifest, std::string(reference)}
                                : split_reference(reference);
  auto manifest = catalogue.find(manifest_key);
  if (manifest == catalogue.end()) return fail("unknown permission \"" + std::string(reference) + "\"");
  const PermissionManifest& m = manifest->second;
  if (m.default_group && m.default_group->identifier == id) {
    for (const auto& member : m.default_group->members) TRY(expand(catalogue, member, m.key, out, depth + 1));
    return ok();
  }
  auto rule = m.rules.find(id);
  if (rule == m.rules.end()) return fail("unknown permission \"" + std::string(reference) + "\"");
  out.allowed.insert(rule->second.commands_allowed.begin(), rule->second.commands_allowed.end());
  out.denied.insert(rule->second.commands_denied.begin(), rule->second.commands_denied.end());
  return ok();
}

}  // namespace

std::string module_command_id(std::string_view module, std::string_view command) {
  return "plugin:" + std::string(module) + "|" + std::string(command);
}

PermissionCatalogue permission_catalogue() {
  PermissionCatalogue catalogue;

  PermissionManifest own;
  own.key = std::string(kAppManifest);
  add_rules(own, kNotifyQuestionCommand, std::string(kNotifyQuestionCommand));
  catalogue.emplace(own.key, std::move(own));

  PermissionManifest core;
  core.key = std::string(kCoreManifest);
  core.default_group = PermissionGroup{"default",
                                       "",
                                       {"core:path:default", "core:event:default", "core:window:default",
                                        "core:webview:default", "core:app:default", "core:image:default",
                                        "core:resources:default", "core:menu:default", "core:tray:default"}};
  catalogue.emplace(core.key, std::move(core));

  for (const auto& module : builtin_modules()) {
    PermissionManifest manifest = module_manifest(module);
    catalogue.emplace(manifest.key, std::move(manifest));
  }

  PermissionManifest window_state;
  window_state.key = "window-state";
  PermissionGroup group{"default", "", {}};
  for (auto name : kWindowStateCommands) {
    add_rules(window_state, name, "plugin:window-state|" + std::string(name));
    group.members.push_back("allow-" + rule_suffix(name));
  }
  window_state.default_group = std::move(group);
  catalogue.emplace(window_state.key, std::move(window_state));
  return catalogue;
}

Capability desktop_windows_capability() {
  Capability capability;
  capability.identifier = "desktop-windows";
  capability.windows = {"main", "startup-error"};
  capability.local = true;
  capability.remote_urls = {"http://127.0.0.1:*"};
  capability.permissions = {"core:default", "allow-notify-question"};
  return capability;
}

Result<GrantTable> resolve_capability(const PermissionCatalogue& catalogue, const Capability& capability) {
  Expansion expansion;
  for (const auto& permission : capability.permissions) TRY(expand(catalogue, permission, "", expansion, 0));

  std::vector<CommandGrant> grants;
  if (capability.local)
    grants.push_back({CommandGrant::Origin::Local, "", capability.windows, capability.webviews});
  for (const auto& url : capability.remote_urls)
    grants.push_back({CommandGrant::Origin::Remote, url, capability.windows, capability.webviews});

  GrantTable table;
  for (const auto& command : expansion.allowed) table.allowed.emplace(command, grants);
  for (const auto& command : expansion.denied) table.denied.emplace(command, grants);
  return table;
}

}  // namespace velmora::context
