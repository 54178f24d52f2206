// The shell's command handlers against the command list: a handler is
// registered exactly for each command the list marks as handled, and only
// for commands the desktop windows are granted; every granted command of a
// module this shell serves has its handler.

#include "shell/builtin_commands.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "context/command_list.hpp"
#include "context/permissions.hpp"

namespace velmora::shell {
namespace {

std::set<std::string> registered_commands() {
  std::set<std::string> registered;
  for (const auto& [command, handler] : desktop_command_handlers({"Velmora AI", "0.5.5", "ai.velmora.desktop"}))
    registered.insert(command);
  return registered;
}

TEST(BuiltinCommands, TheRegisteredHandlersAreExactlyTheGrantedCommandsTheListMarksAsHandled) {
  const std::set<std::string> registered = registered_commands();
  EXPECT_EQ(registered, context::handled_command_ids());

  auto table = context::resolve_capability(context::permission_catalogue(), context::desktop_windows_capability());
  ASSERT_TRUE(table) << table.error();
  for (const auto& command : registered) EXPECT_TRUE(table->allowed.contains(command)) << command << " is not granted";
}

// The modules whose handlers are built on another branch; once they are
// in, this list is empty and every granted command has a handler.
const std::set<std::string> kModulesServedElsewhere{"menu", "tray"};

TEST(BuiltinCommands, EveryGrantedCommandOfAServedModuleHasAHandler) {
  const std::set<std::string> registered = registered_commands();
  auto table = context::resolve_capability(context::permission_catalogue(), context::desktop_windows_capability());
  ASSERT_TRUE(table) << table.error();
  std::set<std::string> served_modules;
  for (const auto& [command, grants] : table->allowed) {
    std::string module;
    if (command.starts_with("plugin:")) module = command.substr(7, command.find('|') - 7);
    if (kModulesServedElsewhere.contains(module)) continue;
    if (!module.empty()) served_modules.insert(module);
    EXPECT_TRUE(registered.contains(command)) << command << " is granted but has no handler";
  }
  EXPECT_EQ(served_modules, (std::set<std::string>{"app", "event", "image", "path", "resources", "webview", "window"}));
}

}  // namespace
}  // namespace velmora::shell
