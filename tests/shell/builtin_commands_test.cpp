// The shell's command handlers against the command list: a handler is
// registered exactly for each command the list marks as handled, and only
// for commands the desktop windows are granted; every granted command of a
// module this shell serves has its handler.

#include "shell/builtin_commands.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/json/reader.hpp"
#include "context/command_list.hpp"
#include "context/context.hpp"
#include "context/frontend_assets.hpp"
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

TEST(BuiltinCommands, EveryGrantedCommandOfAServedModuleHasAHandler) {
  const std::set<std::string> registered = registered_commands();
  auto table = context::resolve_capability(context::permission_catalogue(), context::desktop_windows_capability());
  ASSERT_TRUE(table) << table.error();
  std::set<std::string> served_modules;
  for (const auto& [command, grants] : table->allowed) {
    std::string module;
    if (command.starts_with("plugin:")) module = command.substr(7, command.find('|') - 7);
    if (!module.empty()) served_modules.insert(module);
    EXPECT_TRUE(registered.contains(command)) << command << " is granted but has no handler";
  }
  EXPECT_EQ(served_modules,
            (std::set<std::string>{"app", "event", "image", "menu", "path", "resources", "tray", "webview", "window"}));
}

// Every command that is listed but not granted, and commands of modules
// this program does not have, are refused before any handler is looked up,
// from the backend's page in "main" as from anywhere.
TEST(BuiltinCommands, NothingButTheGrantedCommandsIsCallable) {
  auto context = context::create_context_on_thread(context::frontend_assets());
  ASSERT_TRUE(context) << context.error();
  auto table = context::resolve_capability(context::permission_catalogue(), context::desktop_windows_capability());
  ASSERT_TRUE(table) << table.error();
  const CommandHandlers handlers = desktop_command_handlers({"Velmora AI", "0.5.5", "ai.velmora.desktop"});
  std::vector<std::string> refused;
  for (const auto& command : context::listed_command_ids())
    if (!table->allowed.contains(command)) refused.push_back(command);
  EXPECT_FALSE(refused.empty());
  for (const char* outside : {"plugin:fs|read_file", "plugin:shell|open", "plugin:window|set_title", "notify",
                              "plugin:window-state|filename", "plugin:event|emit/x"})
    refused.emplace_back(outside);
  for (const auto& command : refused) {
    webview::SchemeRequest request;
    request.url = "ipc://localhost/" + command;
    request.method = "POST";
    request.headers = {{"Origin", "http://127.0.0.1:4173"}, {"Content-Type", "application/json"}};
    request.window_label = "main";
    const webview::SchemeResponse response =
        answer_bridge_request(webview::App(), *context->authority, handlers, request);
    EXPECT_EQ(response.status, 403u) << command;
    auto text =
        base::parse_json(std::string_view(reinterpret_cast<const char*>(response.body.data()), response.body.size()));
    ASSERT_TRUE(text && text->is_string()) << command;
    EXPECT_EQ(text->as_string(), "Command " + command + " not allowed by ACL");
  }
}

// A granted command whose handler is missing is answered with an error,
// never as a success.
TEST(BuiltinCommands, AGrantedCommandWithoutAHandlerIsAnError) {
  auto context = context::create_context_on_thread(context::frontend_assets());
  ASSERT_TRUE(context) << context.error();
  CommandHandlers handlers = desktop_command_handlers({"Velmora AI", "0.5.5", "ai.velmora.desktop"});
  ASSERT_EQ(handlers.erase("plugin:tray|new"), 1u);
  webview::SchemeRequest request;
  request.url = "ipc://localhost/plugin:tray|new";
  request.method = "POST";
  request.headers = {{"Origin", "http://127.0.0.1:4173"}, {"Content-Type", "application/json"}};
  request.window_label = "main";
  request.body = {'{', '}'};
  const webview::SchemeResponse response =
      answer_bridge_request(webview::App(), *context->authority, handlers, request);
  EXPECT_EQ(response.status, 501u);
  auto text =
      base::parse_json(std::string_view(reinterpret_cast<const char*>(response.body.data()), response.body.size()));
  ASSERT_TRUE(text && text->is_string());
  EXPECT_EQ(text->as_string(), "Command plugin:tray|new is not implemented by this shell");
}

}  // namespace
}  // namespace velmora::shell
