/*
 * Fills the helper's transaction interface with the recovery transaction's six operations and the
 * schema-1 copying and discard steps; verify, prepare and finalize of the schema-1 flow each fail
 * at once with the same fixed text.
 */
#include "main/installer_transactions.hpp"

#include "update_installer/installer_flow.hpp"
#include "update_installer/installer_intent.hpp"
#include "update_recovery/recovery_intent.hpp"
#include "update_recovery/recovery_transaction.hpp"

namespace velmora::main {

namespace {

// Stand-in for the schema-1 prepare and finalize, which this build does not
// carry yet: the setup program is told so through error.txt.
template <typename... Args>
Result<void> not_built(const Args&...) {
  // Takes and ignores whatever arguments its instantiation names, so one template fits each slot
  // whose result is Result<void>.
  return fail("The installation transaction is not available in this build");
}

}  // namespace

installer_host::InstallerTransactions installer_transactions() {
  return installer_host::InstallerTransactions{
      .intent_is_recovery = update_recovery::installer_intent_is_recovery,
      .prepare_recovery = update_recovery::prepare_recovery,
      .retry_recovery = update_recovery::retry_recovery,
      .begin_recovery_copying = update_recovery::begin_recovery_copying,
      .finalize_recovery = update_recovery::finalize_recovery,
      .restore_recovery = update_recovery::restore_recovery,
      .verify_installer_target = [](const update::UpdaterContext&,
                                    const std::filesystem::path&) -> Result<update_state::Committed> {
        // This slot must give Result<Committed>, which not_built cannot, so the same failure is
        // spelled out here.
        return fail("The installation transaction is not available in this build");
      },
      .prepare_installer = not_built<update::UpdaterContext, update_state::Committed,
                                     std::optional<update_state::JsonValue>, std::filesystem::path>,
      .begin_installer_copying = update_installer::begin_installer_copying,
      .finalize_installer = not_built<update::UpdaterContext, update_recovery::InstallerControl>,
      .discard_prepared_intent = update_installer::discard_prepared_intent,
  };
}

}  // namespace velmora::main
