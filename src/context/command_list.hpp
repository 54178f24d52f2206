#pragma once
// Every command a page of this program may name, each once: the program's
// own and those of the framework's built-in modules and of the window-state
// plug-in. The permission catalogue is built from this list, and the shell
// registers its handlers under the names below, so a handler and its grant
// cannot disagree on a spelling. The list also says which commands have a
// handler; every other command is answered "not implemented".

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::context {

// The program's own command, identified by its bare name.
inline constexpr std::string_view kNotifyQuestionCommand = "notify_question";
// The window-state plug-in's module name ("plugin:window-state|filename").
inline constexpr std::string_view kWindowStateModule = "window-state";

// A command of a built-in module, as a handler is registered under it.
struct ModuleCommand {
  std::string_view module;  // "window"
  std::string_view name;    // "title"
};

// The identifier of a module's command: "plugin:window|title".
std::string module_command_id(std::string_view module, std::string_view command);
std::string module_command_id(ModuleCommand command);

// The module commands that the shell answers itself.
namespace handled_commands {
inline constexpr ModuleCommand kAppName{"app", "name"};
inline constexpr ModuleCommand kAppVersion{"app", "version"};
inline constexpr ModuleCommand kAppIdentifier{"app", "identifier"};
inline constexpr ModuleCommand kWindowTitle{"window", "title"};
inline constexpr ModuleCommand kWindowIsVisible{"window", "is_visible"};
inline constexpr ModuleCommand kWindowIsMaximized{"window", "is_maximized"};
inline constexpr ModuleCommand kWindowInnerSize{"window", "inner_size"};
inline constexpr ModuleCommand kWindowOuterPosition{"window", "outer_position"};
inline constexpr ModuleCommand kWindowGetAllWindows{"window", "get_all_windows"};
inline constexpr ModuleCommand kWebviewGetAllWebviews{"webview", "get_all_webviews"};
}  // namespace handled_commands

// One command of the list and whether the shell has a handler for it.
struct ListedCommand {
  constexpr ListedCommand(const char* command) : name(command) {}  // NOLINT: the list is mostly bare names
  constexpr ListedCommand(std::string_view command, bool has_handler) : name(command), handled(has_handler) {}
  std::string_view name;
  bool handled = false;
};

// A module command with a handler, in its module's list.
constexpr ListedCommand with_handler(ModuleCommand command) { return ListedCommand(command.name, true); }
constexpr ListedCommand handled(std::string_view command) { return ListedCommand(command, true); }

// A built-in module: the commands of its default group, then the commands
// that no default group allows.
struct ModuleCommands {
  std::string_view module;  // "window"
  std::vector<ListedCommand> defaults;
  std::vector<ListedCommand> others;
};

// The program's own commands, by bare name.
const std::vector<ListedCommand>& own_commands();
const std::vector<ModuleCommands>& builtin_modules();
// None of them is granted.
const std::vector<ListedCommand>& window_state_commands();

// The identifiers of every listed command, and of those marked as handled.
std::set<std::string> listed_command_ids();
std::set<std::string> handled_command_ids();

}  // namespace velmora::context
