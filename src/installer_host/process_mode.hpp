#pragma once
// The process's mode: the desktop, or the installer helper that a setup
// program starts as `zelko-agent --installer-helper installRoot controlDir
// payloadDir parentPid install|uninstall`.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "installer_host/helper_run.hpp"
#include "installer_host/transaction_interface.hpp"

namespace velmora::installer_host {

inline constexpr std::string_view kInstallerHelperSwitch = "--installer-helper";

// For the arguments after the program path: none when the process is a
// desktop start (the first argument is not exactly "--installer-helper");
// otherwise runs the installer helper and gives its exit code: 2 unless
// exactly five further arguments follow, 0 on success, 1 on failure with the
// text written to error.txt in the control folder.
std::optional<int> run_process_mode(std::span<const std::string> args, const InstallerTransactions& transactions,
                                    const HelperTiming& timing = {});

// Returns only for a desktop start; an installer-helper run ends the process
// with its exit code.
void dispatch_process_mode(int argc, char** argv, const InstallerTransactions& transactions);

}  // namespace velmora::installer_host
