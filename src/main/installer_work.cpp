/*
 * Builds the InstallerWork that each reconciliation receives, binding its three slots to the
 * installer and recovery operations.
 */
#include "main/installer_work.hpp"

#include "update_installer/installer_reconcile.hpp"
#include "update_recovery/model/recovery_intent.hpp"
#include "update_recovery/transaction/committed_projection.hpp"

namespace velmora::main {

update::InstallerWork installer_work() {
  // finishRecovery reaches complete_committed_recovery through a lambda that passes on only the
  // context.
  return update::InstallerWork{
      .isRecovery = update_recovery::installer_intent_is_recovery,
      .finishIntent = update_installer::finish_installer_intent,
      .finishRecovery =
          [](const update::UpdaterContext& context) { return update_recovery::complete_committed_recovery(context); },
  };
}

}  // namespace velmora::main
