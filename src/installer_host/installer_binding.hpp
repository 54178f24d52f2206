#pragma once
// The setup program that started the helper, bound by process id and
// creation time for the whole run: its handle is held open so that the id
// cannot name another process while the helper watches it.

#include <filesystem>
#include <string_view>

#include "core/result.hpp"
#include "platform/processes/watched_process.hpp"
#include "update_state/records/recovery_records.hpp"

namespace velmora::installer_host {

struct InstallerBinding {
  platform::WatchedProcess process;
  update_state::InstallerWriter writer;
};

// An unsigned 32-bit decimal number: an optional '+', then digits only.
// Texts: "cannot parse integer from empty string", "invalid digit found in
// string", "number too large to fit in target type".
Result<std::uint32_t> parse_parent_pid(std::string_view text);

// Binds the running setup process `pid`. Texts: "Cannot observe the
// installer process", "Cannot bind installer process creation time",
// "Installer writer already exited".
Result<InstallerBinding> bind_installer_process(std::uint32_t pid);

// Gone only when a wait without time reports the process signalled; a
// failed wait counts as still running.
bool setup_process_gone(const InstallerBinding& binding);

// What a finalize asks before it commits: the setup process no longer runs
// (any wait result but a time-out, a failed wait included) or `command`
// reads exactly "terminal-cancel".
bool installer_cancelled(const InstallerBinding& binding, const std::filesystem::path& control_dir);

}  // namespace velmora::installer_host
