#include "installer_host/installer_binding.hpp"

#include "installer_host/control_files.hpp"

namespace velmora::installer_host {

Result<std::uint32_t> parse_parent_pid(std::string_view text) {
  if (text.empty()) return fail("cannot parse integer from empty string");
  // A lone sign is a digit missing, not an empty number.
  if (text.front() == '+' && text.size() > 1) text.remove_prefix(1);
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 0xFFFFFFFFULL) return fail("number too large to fit in target type");
  }
  return static_cast<std::uint32_t>(value);
}

Result<InstallerBinding> bind_installer_process(std::uint32_t pid) {
  auto process = platform::watch_process(pid);
  if (!process) return fail("Cannot observe the installer process");
  auto created = platform::process_creation_time(*process);
  if (!created) return fail("Cannot bind installer process creation time");
  InstallerBinding binding{std::move(*process), {pid, *created}};
  if (platform::zero_wait(binding.process) != platform::ZeroWait::timed_out)
    return fail("Installer writer already exited");
  return binding;
}

bool setup_process_gone(const InstallerBinding& binding) {
  return platform::zero_wait(binding.process) == platform::ZeroWait::signalled;
}

bool installer_cancelled(const InstallerBinding& binding, const std::filesystem::path& control_dir) {
  if (platform::zero_wait(binding.process) != platform::ZeroWait::timed_out) return true;
  return read_command_text(control_dir) == kCancelCommand;
}

}  // namespace velmora::installer_host
