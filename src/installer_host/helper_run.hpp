#pragma once
// One installer-helper run, from the arguments to its end: start-up checks,
// the binding to the setup program, ownership, prepare, the control loop,
// the rollback when the setup program leaves or cancels before a finalize,
// and the release.

#include <chrono>
#include <filesystem>
#include <string>

#include "core/result.hpp"
#include "installer_host/transaction_interface.hpp"

namespace velmora::installer_host {

struct InstallerHelperArgs {
  std::filesystem::path install_root;
  std::filesystem::path control_dir;
  std::filesystem::path payload_dir;
  std::string parent_pid;
  std::string action;  // "install" or "uninstall"
};

struct HelperTiming {
  // From ready.ok to the time-out of a setup program that never finishes.
  std::chrono::milliseconds deadline = std::chrono::seconds(1800);
  std::chrono::milliseconds poll = std::chrono::milliseconds(50);
};

inline constexpr std::string_view kTimedOutText = "Installer timed out; close it before retrying the same signed setup";

// The error text ends up in error.txt (written by the caller).
Result<void> run_installer_helper(const InstallerHelperArgs& args, const InstallerTransactions& transactions,
                                  const HelperTiming& timing = {});

}  // namespace velmora::installer_host
