/*
 * Parses the parent process id, binds the setup process through the writer observation, and uses
 * zero-time waits to report whether that process is gone or has cancelled.
 */
#include "installer_host/installer_binding.hpp"

#include "installer_host/control_files.hpp"
#include "update_recovery/files/writer_fence.hpp"

namespace velmora::installer_host {

Result<std::uint32_t> parse_parent_pid(std::string_view text) {
  if (text.empty()) return fail("cannot parse integer from empty string");
  // A lone sign is a digit missing, not an empty number.
  if (text.front() == '+' && text.size() > 1) text.remove_prefix(1);
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    value = value * 10 + static_cast<unsigned>(c - '0');
    // The test runs after each digit, so the 64-bit value stays below 0xFFFFFFFF*10+9. For
    // example, "4294967296" fails at its last digit, and leading zeros are accepted, so "007"
    // gives 7.
    if (value > 0xFFFFFFFFULL) return fail("number too large to fit in target type");
  }
  return static_cast<std::uint32_t>(value);
}

Result<InstallerBinding> bind_installer_process(std::uint32_t pid) {
  update_recovery::ObservedWriter observed = TRY(update_recovery::observe_installer_writer(pid));
  return InstallerBinding{std::move(observed.process), observed.identity};
}

bool setup_process_gone(const InstallerBinding& binding) {
  return platform::zero_wait(binding.process) == platform::ZeroWait::signalled;
}

bool installer_cancelled(const InstallerBinding& binding, const std::filesystem::path& control_dir) {
  // Unlike setup_process_gone, a failed wait counts here as cancelled, and the command file is
  // then not read.
  if (platform::zero_wait(binding.process) != platform::ZeroWait::timed_out) return true;
  return read_command_text(control_dir) == kCancelCommand;
}

}  // namespace velmora::installer_host
