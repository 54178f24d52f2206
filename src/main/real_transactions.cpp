/*
 * Builds the InstallerTransactions the program entry hands to dispatch_process_mode, binding each
 * of its eleven slots directly to the real recovery or schema-1 installer function.
 */
#include "main/real_transactions.hpp"

#include "update_installer/installer_flow.hpp"
#include "update_installer/installer_intent.hpp"
#include "update_recovery/model/recovery_intent.hpp"
#include "update_recovery/transaction/recovery_transaction.hpp"

namespace velmora::main {

installer_host::InstallerTransactions real_installer_transactions() {
  // Designated initializers must follow the member order of InstallerTransactions, as C++20
  // requires; a slot left out would stay an empty std::function, and calling it would throw
  // std::bad_function_call.
  return installer_host::InstallerTransactions{
      .intent_is_recovery = update_recovery::installer_intent_is_recovery,
      .prepare_recovery = update_recovery::prepare_recovery,
      .retry_recovery = update_recovery::retry_recovery,
      .begin_recovery_copying = update_recovery::begin_recovery_copying,
      .finalize_recovery = update_recovery::finalize_recovery,
      .restore_recovery = update_recovery::restore_recovery,
      .verify_installer_target = update_installer::verify_installer_target,
      .prepare_installer = update_installer::prepare_installer,
      .begin_installer_copying = update_installer::begin_installer_copying,
      .finalize_installer = update_installer::finalize_installer,
      .discard_prepared_intent = update_installer::discard_prepared_intent,
  };
}

}  // namespace velmora::main
