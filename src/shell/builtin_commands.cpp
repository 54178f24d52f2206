/*
 * Builds the handler table that the command bridge dispatches to, keyed by identifiers from the
 * command list: first the question notification, then the commands of each built-in module this
 * shell serves.
 */
#include "shell/builtin_commands.hpp"

#include "context/command_list.hpp"
#include "shell/module_commands.hpp"
#include "shell/question_notifications.hpp"

namespace velmora::shell {

void add_module_command(CommandHandlers& handlers, std::string_view module, std::string_view name,
                        CommandHandler handler) {
  // insert_or_assign replaces any handler already stored under the same identifier, so the last
  // registration for a command wins.
  handlers.insert_or_assign(context::module_command_id(module, name), std::move(handler));
}

CommandHandlers desktop_command_handlers(ApplicationIdentity identity) {
  CommandHandlers handlers;
  // The lambda captures only the identifier string, by value, so the handler does not depend on
  // `identity` after this function returns.
  handlers.emplace(
      std::string(context::kNotifyQuestionCommand),
      [id = identity.identifier](const Invocation& invocation) { return notify_question(invocation, id); });
  add_app_commands(handlers, identity);
  add_event_commands(handlers);
  add_image_commands(handlers);
  add_menu_commands(handlers);
  add_path_commands(handlers, identity);
  add_resources_commands(handlers);
  add_tray_commands(handlers, identity);
  add_webview_commands(handlers);
  add_window_commands(handlers);
  return handlers;
}

}  // namespace velmora::shell
