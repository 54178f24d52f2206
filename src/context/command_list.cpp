/*
 * Holds the fixed list of commands a page may name and derives sets of identifiers from it. Module
 * commands are identified as "plugin:<module>|<name>", while the program's own command keeps its
 * bare name. Each list is built once on first call as a function-local static and returned by
 * reference. An entry built from a bare string has no handler, while handled() and with_handler()
 * mark it as handled. Both id sets come from one walk over all the lists, which differs only in
 * whether unhandled entries are skipped.
 */
#include "context/command_list.hpp"

namespace velmora::context {

// Module "window" and command "title" give "plugin:window|title".
std::string module_command_id(std::string_view module, std::string_view command) {
  return "plugin:" + std::string(module) + "|" + std::string(command);
}

// The shell can register a handler under the same ModuleCommand constant that with_handler marks
// in the list, so both produce the same id.
std::string module_command_id(ModuleCommand command) { return module_command_id(command.module, command.name); }

const std::vector<ListedCommand>& own_commands() {
  // Holds kNotifyQuestionCommand, marked as handled.
  static const std::vector<ListedCommand> commands{ListedCommand(kNotifyQuestionCommand, true)};
  return commands;
}

// The built-in modules: the commands of each module's default group, then
// the commands that no default group allows.
const std::vector<ModuleCommands>& builtin_modules() {
  using namespace handled_commands;
  // In each module, the first list is the default group and the second holds the rest. Every entry
  // in a second list is a bare string, so none of them is handled. For example,
  // "plugin:window|close" is listed but has no handler.
  static const std::vector<ModuleCommands> modules{
      {"app",
       {handled("bundle_type"), with_handler(kAppIdentifier), with_handler(kAppName), handled("register_listener"),
        handled("remove_listener"), handled("supports_multiple_windows"), handled("framework_version"),
        with_handler(kAppVersion)},
       {"app_hide", "app_show", "default_window_icon", "fetch_data_store_identifiers", "remove_data_store",
        "set_app_theme", "set_dock_visibility"}},
      {"event", {handled("emit"), handled("emit_to"), handled("listen"), handled("unlisten")}, {}},
      {"image", {handled("from_bytes"), handled("from_path"), handled("new"), handled("rgba"), handled("size")}, {}},
      {"menu",
       {handled("append"),
        handled("create_default"),
        handled("get"),
        handled("insert"),
        handled("is_checked"),
        handled("is_enabled"),
        handled("items"),
        handled("new"),
        handled("popup"),
        handled("prepend"),
        handled("remove"),
        handled("remove_at"),
        handled("set_accelerator"),
        handled("set_as_app_menu"),
        handled("set_as_help_menu_for_nsapp"),
        handled("set_as_window_menu"),
        handled("set_as_windows_menu_for_nsapp"),
        handled("set_checked"),
        handled("set_enabled"),
        handled("set_icon"),
        handled("set_text"),
        handled("text")},
       {}},
      {"path",
       {handled("basename"), handled("dirname"), handled("extname"), handled("is_absolute"), handled("join"),
        handled("normalize"), handled("resolve"), handled("resolve_directory")},
       {}},
      {"resources", {handled("close")}, {}},
      {"tray",
       {handled("get_by_id"), handled("new"), handled("remove_by_id"), handled("set_icon"),
        handled("set_icon_as_template"), handled("set_icon_with_as_template"), handled("set_menu"),
        handled("set_show_menu_on_left_click"), handled("set_temp_dir_path"), handled("set_title"),
        handled("set_tooltip"), handled("set_visible")},
       {}},
      {"webview",
       {with_handler(kWebviewGetAllWebviews), handled("internal_toggle_devtools"), handled("webview_position"),
        handled("webview_size")},
       {"clear_all_browsing_data", "create_webview", "create_webview_window", "print", "reparent",
        "set_webview_auto_resize", "set_webview_background_color", "set_webview_focus", "set_webview_position",
        "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide", "webview_show"}},
      {"window",
       {handled("activity_name"),
        handled("available_monitors"),
        handled("current_monitor"),
        handled("cursor_position"),
        with_handler(kWindowGetAllWindows),
        handled("inner_position"),
        with_handler(kWindowInnerSize),
        handled("internal_toggle_maximize"),
        handled("is_always_on_top"),
        handled("is_closable"),
        handled("is_decorated"),
        handled("is_enabled"),
        handled("is_focused"),
        handled("is_fullscreen"),
        handled("is_maximizable"),
        with_handler(kWindowIsMaximized),
        handled("is_minimizable"),
        handled("is_minimized"),
        handled("is_resizable"),
        with_handler(kWindowIsVisible),
        handled("monitor_from_point"),
        with_handler(kWindowOuterPosition),
        handled("outer_size"),
        handled("primary_monitor"),
        handled("scale_factor"),
        handled("scene_identifier"),
        handled("theme"),
        with_handler(kWindowTitle)},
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
  // The reference stays valid for the life of the program, because it refers to the static.
  return modules;
}

const std::vector<ListedCommand>& window_state_commands() {
  // These are bare names, so no window-state command is handled. Their ids use kWindowStateModule,
  // for example "plugin:window-state|filename".
  static const std::vector<ListedCommand> commands{"filename", "restore_state", "save_window_state"};
  return commands;
}

namespace {

// Ids go into a set, so a name that appears twice yields one id. The own command is added under
// its bare name, and module and window-state commands under module_command_id. With handled_only
// set, entries whose handled flag is false are skipped.
void add_ids(std::set<std::string>& ids, bool handled_only) {
  for (const auto& command : own_commands())
    if (!handled_only || command.handled) ids.insert(std::string(command.name));
  for (const auto& module : builtin_modules())
    for (const auto* group : {&module.defaults, &module.others})
      for (const auto& command : *group)
        if (!handled_only || command.handled) ids.insert(module_command_id(module.module, command.name));
  for (const auto& command : window_state_commands())
    if (!handled_only || command.handled) ids.insert(module_command_id(kWindowStateModule, command.name));
}

}  // namespace

// Includes unhandled entries as well, such as "plugin:window|close" and
// "plugin:window-state|filename".
std::set<std::string> listed_command_ids() {
  std::set<std::string> ids;
  add_ids(ids, false);
  return ids;
}

// Holds only the entries flagged as handled: "notify_question" plus the handled() and
// with_handler() entries of the built-in modules. No window-state id is included.
std::set<std::string> handled_command_ids() {
  std::set<std::string> ids;
  add_ids(ids, true);
  return ids;
}

}  // namespace velmora::context
