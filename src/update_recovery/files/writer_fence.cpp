#include "update_recovery/files/writer_fence.hpp"

#include <string>
#include <utility>

#include "platform/processes/process_lookup.hpp"
#include "update_recovery/files/identity.hpp"

namespace velmora::update_recovery {
namespace {

// The identity of the held process `pid`, or the error of the first look
// that failed (the process may have ended meanwhile).
platform::OsResult<update_state::InstallerWriter> identity_of(std::uint32_t pid, const platform::ProcessRef& process) {
  auto created = platform::process_creation_time(process);
  if (!created) return std::unexpected(created.error());
  auto start = platform::process_start(process);
  if (!start) return std::unexpected(start.error());
  return update_state::InstallerWriter{pid, *created, writer_start_text(*start)};
}

}  // namespace

std::string writer_start_text(const platform::ProcessStart& start) {
  return std::to_string(start.ticks) + "@" + start.boot_id;
}

bool same_writer(const update_state::InstallerWriter& recorded, const update_state::InstallerWriter& seen) {
  if (recorded.pid != seen.pid) return false;
  // A record of an older release has only the creation time, which a step of
  // the wall clock since then may have moved: nothing better is known.
  if (recorded.start.empty() || seen.start.empty()) return recorded.created == seen.created;
  return recorded.start == seen.start;
}

Result<ObservedWriter> observe_installer_writer(std::uint32_t pid) {
  auto process = platform::watch_process(pid);
  if (!process) return fail("Cannot observe the installer process");
  auto identity = identity_of(pid, process->ref());
  const bool ended = platform::zero_wait(*process) != platform::ZeroWait::timed_out;
  // A process already reaped has no time left to read; that is an exit too.
  if (!identity && !ended) return fail("Cannot bind installer process creation time");
  if (ended) return fail("Installer writer already exited");
  return ObservedWriter{std::move(*process), std::move(*identity)};
}

Result<bool> previous_writer_gone(const update_state::InstallerWriter& writer) {
  auto process = platform::open_process(static_cast<long>(writer.pid));
  if (!process) return fail("Cannot fence previous installer writer: " + io_error_text(process.error()));
  if (!*process) return true;  // no process has this id
  auto ended = platform::process_has_ended(**process);
  if (ended && *ended) return true;
  auto identity = identity_of(writer.pid, **process);
  if (!identity) {
    // It may have ended between the two looks.
    if (auto gone = platform::process_has_ended(**process); gone && *gone) return true;
    return fail("Cannot bind previous installer process creation time");
  }
  return !same_writer(writer, *identity);
}

}  // namespace velmora::update_recovery
