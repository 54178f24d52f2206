/*
 * Binds the four roots a recovery record names, each to the identity the record stores: the
 * install root, then the workspace derived from the install root and work id, then the data stage
 * (only on DataStage::bind), then the data root. Each TRY returns the first failure, so roots
 * after it stay unbound.
 */
#include "update_recovery/model/intent_roots.hpp"

#include "update_recovery/model/recovery_model.hpp"

namespace velmora::update_recovery {

Result<IntentRoots> bind_intent_roots(const update::UpdaterContext& context, const update_state::RecoveryIntent& intent,
                                      DataStage stage) {
  BoundRoot install = TRY(bind_root(context.installRoot, intent.installIdentity));
  const std::filesystem::path workspace_path = TRY(recovery_workspace_path(context.installRoot, intent.workId));
  BoundRoot workspace = TRY(bind_root(workspace_path, intent.workIdentity));
  std::optional<BoundRoot> stage_root;
  // With DataStage::skip, `stage` stays empty and its path is never computed.
  if (stage == DataStage::bind) {
    const std::filesystem::path stage_path = TRY(recovery_data_stage_path(context.dataRoot, intent.workId));
    stage_root = TRY(bind_root(stage_path, intent.dataStageIdentity));
  }
  BoundRoot data = TRY(bind_root(context.dataRoot, intent.dataIdentity));
  return IntentRoots{std::move(install), std::move(workspace), std::move(stage_root), std::move(data)};
}

}  // namespace velmora::update_recovery
