#include "update/verification/verified_target.hpp"
#include "update_installer/installer_flow.hpp"
#include "update_recovery/model/installer_seed.hpp"

namespace velmora::update_installer {

Result<update_state::Committed> verify_installer_target(const update::UpdaterContext& context,
                                                        const std::filesystem::path& payload_dir) {
  update_state::Committed target = TRY(update_recovery::read_seed_manifests(payload_dir, context.dataRoot));
  // Only whether this installation accepts it matters here; prepare
  // verifies it again before it relies on any of its members.
  TRY(update::authorize_target(context, target));
  return target;
}

}  // namespace velmora::update_installer
