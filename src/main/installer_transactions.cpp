#include "main/installer_transactions.hpp"

#include "update_installer/installer_flow.hpp"
#include "update_installer/installer_intent.hpp"
#include "update_recovery/recovery_intent.hpp"
#include "update_recovery/recovery_transaction.hpp"

namespace velmora::main {

namespace {

// Stand-in for the steps of the installation transactions that this build
// does not carry yet: the setup program is told so through error.txt.
template <typename... Args>
Result<void> not_built(const Args&...) {
  return fail("The installation transaction is not available in this build");
}

}  // namespace

installer_host::InstallerTransactions installer_transactions() {
  return installer_host::InstallerTransactions{
      .intent_is_recovery = update_recovery::installer_intent_is_recovery,
      .prepare_recovery = not_built<update::UpdaterContext, std::filesystem::path, bool,
                                    std::optional<std::filesystem::path>, update_state::InstallerWriter>,
      .retry_recovery =
          not_built<update::UpdaterContext, std::filesystem::path, std::optional<update_state::InstallerWriter>>,
      .begin_recovery_copying = not_built<update::UpdaterContext>,
      .finalize_recovery = not_built<update::UpdaterContext, update_recovery::InstallerControl>,
      .restore_recovery = not_built<update::UpdaterContext, std::optional<update_state::InstallerWriter>>,
      .verify_installer_target = [](const update::UpdaterContext&,
                                    const std::filesystem::path&) -> Result<update_state::Committed> {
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
