#include "update/context/committed_check.hpp"

#include "update_state/json/utf8.hpp"
#include "update_state/records/state_files.hpp"

namespace velmora::update {

Result<void> check_committed_data_root(const UpdaterContext& context) {
  const update_state::Committed committed =
      TRY(update_state::read_committed(context.installRoot / ".updates" / "committed.json"));
  const std::string data_root = context.dataRoot.string();
  if (!update_state::is_valid_utf8(data_root)) return fail("Non-Unicode data root");
  if (committed.dataRoot != data_root) return fail("Update belongs to another data root");
  return ok();
}

}  // namespace velmora::update
