#pragma once
// Handing the installation over to an external setup program: the backend
// stops, the program starts on its own and the desktop leaves.

#include <string>
#include <string_view>
#include <vector>

#include "shell/launcher_state.hpp"
#include "webview/app.hpp"

namespace velmora::shell {

// What the setup program is given, in this order.
inline const std::vector<std::string> kSetupProgramArguments = {"/P", "/R", "/UPDATE"};

// Shown in window "startup-error" when the setup program cannot start.
inline constexpr std::string_view kSetupNotStarted = "Установщик обновления не запустился: ";

// Sets `shuttingDown`, stops the backend, then starts `program` with
// kSetupProgramArguments without waiting for it and asks the application to
// exit with code 0. When the program cannot start, window "startup-error"
// says why and the application stays open (with "main" and no backend).
void hand_off_to_installer(const webview::App& app, LauncherState& state, const std::string& program);

}  // namespace velmora::shell
