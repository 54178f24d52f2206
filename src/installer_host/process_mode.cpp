#include "installer_host/process_mode.hpp"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "installer_host/error_file.hpp"
#include "platform/basics/environment.hpp"
#include "platform/files/files.hpp"
#include "platform/files/resolved_path.hpp"

namespace velmora::installer_host {

namespace {

// Test builds may shorten the helper's deadline, so that its expiry can be
// watched on the real program; a release build reads nothing here.
HelperTiming helper_timing() {
  HelperTiming timing;
#if VELMORA_TEST_HOOKS
  if (auto text = platform::env_var("VELMORA_TEST_INSTALLER_DEADLINE_MS")) {
    std::uint64_t ms = 0;
    auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), ms);
    if (error == std::errc() && end == text->data() + text->size()) timing.deadline = std::chrono::milliseconds(ms);
  }
#endif
  return timing;
}

}  // namespace

std::optional<int> run_process_mode(std::span<const std::string> args, const InstallerTransactions& transactions,
                                    const HelperTiming& timing) {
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
  auto outcome = run_installer_helper(helper, transactions, timing);
  if (outcome) return 0;
  if (auto written = write_error_file(helper.control_dir / kErrorFileName, outcome.error()); !written)
    std::fprintf(stderr, "Installer helper: %s (error.txt not written: %s)\n", outcome.error().c_str(),
                 written.error().c_str());
  return 1;
}

void dispatch_process_mode(int argc, char** argv, const InstallerTransactions& transactions) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  if (auto code = run_process_mode(args, transactions, helper_timing())) {
    std::fflush(nullptr);
    std::exit(*code);
  }
}

}  // namespace velmora::installer_host
