#pragma once
// The commands that pages of this application may call: the question
// notification and the framework's built-in modules that this shell serves
// (module_commands.hpp), each under its name in the command list, which
// marks exactly these as handled. Every other granted command is answered by
// the bridge as not implemented.

#include <string>

#include "shell/command_bridge.hpp"

namespace velmora::shell {

struct ApplicationIdentity {
  std::string name;
  std::string version;
  std::string identifier;
};

CommandHandlers desktop_command_handlers(ApplicationIdentity identity);

}  // namespace velmora::shell
