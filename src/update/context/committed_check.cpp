/*
 * Runs read_committed_state only for its checks, discarding the record it returns and passing on
 * any error.
 */
#include "update/context/committed_check.hpp"

#include "update/verification/verified_target.hpp"

namespace velmora::update {

Result<void> check_committed_state(const UpdaterContext& context) {
  TRY(read_committed_state(context));
  return ok();
}

}  // namespace velmora::update
