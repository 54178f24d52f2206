#include "update_recovery/writer_fence.hpp"

#include "platform/process_lookup.hpp"
#include "update_recovery/identity.hpp"

namespace velmora::update_recovery {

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
