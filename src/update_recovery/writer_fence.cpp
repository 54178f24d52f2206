#include "update_recovery/writer_fence.hpp"

#include <utility>

#include "platform/process_lookup.hpp"
#include "update_recovery/identity.hpp"

namespace velmora::update_recovery {

Result<ObservedWriter> observe_installer_writer(std::uint32_t pid) {
  auto process = platform::watch_process(pid);
  if (!process) return fail("Cannot observe the installer process");
  auto created = platform::process_creation_time(process->ref());
  const bool ended = platform::zero_wait(*process) != platform::ZeroWait::timed_out;
  // A process already reaped has no time left to read; that is an exit too.
  if (!created && !ended) return fail("Cannot bind installer process creation time");
  if (ended) return fail("Installer writer already exited");
  return ObservedWriter{std::move(*process), {pid, *created}};
}

Result<bool> previous_writer_gone(const update_state::InstallerWriter& writer) {
  auto process = platform::open_process(static_cast<long>(writer.pid));
  if (!process) return fail("Cannot fence previous installer writer: " + io_error_text(process.error()));
  if (!*process) return true;  // no process has this id
  auto ended = platform::process_has_ended(**process);
  if (ended && *ended) return true;
  auto created = platform::process_creation_time(**process);
  if (!created) {
    // It may have ended between the two looks.
    if (auto gone = platform::process_has_ended(**process); gone && *gone) return true;
    return fail("Cannot bind previous installer process creation time");
  }
  return *created != writer.created;
}

}  // namespace velmora::update_recovery
