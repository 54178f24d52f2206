#pragma once
// The commands that pages of this application may call: the question
// notification and those of the framework's built-in sets that a page here
// uses (application identity, window and web-view queries), each under its
// name in the command list, which marks exactly these as handled. Every
// other granted command is answered by the bridge as not implemented.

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
