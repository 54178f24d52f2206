#include "installer_host/process_mode.hpp"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "installer_host/error_file.hpp"
#include "platform/files.hpp"
#include "platform/resolved_path.hpp"

namespace velmora::installer_host {

Result<void> run_installer_helper(const InstallerHelperArgs&) {
  // The helper's control loop (binding to the setup process, the control
  // files, the recovery and intent flows) is not part of this build yet; the
  // setup program learns that through error.txt instead of a silent success.
  return fail("The installer helper is not available in this build");
}

std::optional<int> run_process_mode(std::span<const std::string> args) {
  if (args.empty() || args[0] != kInstallerHelperSwitch) return std::nullopt;
  if (args.size() != 6) return 2;
  InstallerHelperArgs helper{args[1], args[2], args[3], args[4], args[5]};
  // Without a control folder there is no place for error.txt that the setup
  // program would look at: an empty argument would put it in the working
  // folder. Nothing is written; standard error is the only report.
  if (!platform::directory_exists(helper.control_dir)) {
    std::fprintf(stderr, "Installer helper: the control folder \"%s\" is not a directory\n",
                 platform::display_path(helper.control_dir).c_str());
    return 1;
  }
  auto outcome = run_installer_helper(helper);
  if (outcome) return 0;
  if (auto written = write_error_file(helper.control_dir / kErrorFileName, outcome.error()); !written)
    std::fprintf(stderr, "Installer helper: %s (error.txt not written: %s)\n", outcome.error().c_str(),
                 written.error().c_str());
  return 1;
}

void dispatch_process_mode(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  if (auto code = run_process_mode(args)) {
    std::fflush(nullptr);
    std::exit(*code);
  }
}

}  // namespace velmora::installer_host
