// The shell's command handlers against the command list: a handler is
// registered exactly for each command the list marks as handled, and only
// for commands the desktop windows are granted.

#include "shell/builtin_commands.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "context/command_list.hpp"
#include "context/permissions.hpp"

namespace velmora::shell {
namespace {

TEST(BuiltinCommands, TheRegisteredHandlersAreExactlyTheGrantedCommandsTheListMarksAsHandled) {
  std::set<std::string> registered;
  for (const auto& [command, handler] : desktop_command_handlers({"Velmora AI", "0.5.5", "ai.velmora.desktop"}))
    registered.insert(command);
  EXPECT_EQ(registered, context::handled_command_ids());

  auto table = context::resolve_capability(context::permission_catalogue(), context::desktop_windows_capability());
  ASSERT_TRUE(table) << table.error();
  for (const auto& command : registered) EXPECT_TRUE(table->allowed.contains(command)) << command << " is not granted";
}

}  // namespace
}  // namespace velmora::shell
