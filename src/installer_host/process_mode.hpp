#pragma once
// The process's mode: the desktop, or the installer helper that a setup
// program starts as `zelko-agent --installer-helper installRoot controlDir
// payloadDir parentPid install|uninstall`.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace velmora::installer_host {

inline constexpr std::string_view kInstallerHelperSwitch = "--installer-helper";

struct InstallerHelperArgs {
  std::filesystem::path install_root;
  std::filesystem::path control_dir;
  std::filesystem::path payload_dir;
  std::string parent_pid;
  std::string action;  // "install" or "uninstall"
};

// The helper's work from binding to the setup process to its end.
Result<void> run_installer_helper(const InstallerHelperArgs& args);

// For the arguments after the program path: none when the process is a
// desktop start (the first argument is not exactly "--installer-helper");
// otherwise runs the installer helper and gives its exit code: 2 unless
// exactly five further arguments follow, 0 on success, 1 on failure with the
// text written to error.txt in the control folder.
std::optional<int> run_process_mode(std::span<const std::string> args);

// Returns only for a desktop start; an installer-helper run ends the process
// with its exit code.
void dispatch_process_mode(int argc, char** argv);

}  // namespace velmora::installer_host
