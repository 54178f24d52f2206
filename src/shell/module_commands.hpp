#pragma once
// The handlers of the framework's built-in command modules that this shell
// serves, one module per file. Each adds its commands under their names in
// the command list.

#include "shell/builtin_commands.hpp"
#include "shell/command_bridge.hpp"

namespace velmora::shell {

void add_window_commands(CommandHandlers& handlers);
void add_webview_commands(CommandHandlers& handlers);
void add_event_commands(CommandHandlers& handlers);
void add_app_commands(CommandHandlers& handlers, const ApplicationIdentity& identity);
void add_path_commands(CommandHandlers& handlers, const ApplicationIdentity& identity);
void add_image_commands(CommandHandlers& handlers);
void add_resources_commands(CommandHandlers& handlers);
void add_menu_commands(CommandHandlers& handlers);
void add_tray_commands(CommandHandlers& handlers, const ApplicationIdentity& identity);

// Registers `handler` as command `name` of `module` ("plugin:<module>|<name>").
void add_module_command(CommandHandlers& handlers, std::string_view module, std::string_view name,
                        CommandHandler handler);

}  // namespace velmora::shell
