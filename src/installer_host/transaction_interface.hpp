#pragma once
// The interface of the installation work the helper drives, as values: the
// crash-safe recovery transaction and the schema-1 intent flow. The program
// entry fills it with the real operations (main/real_transactions.hpp);
// tests of the control loop hand in their own, so the protocol is checked
// apart from the transactions.

#include <filesystem>
#include <functional>
#include <optional>

#include "base/json/value.hpp"
#include "core/result.hpp"
#include "update/context/updater_context.hpp"
#include "update_recovery/transaction/installer_control.hpp"
#include "update_state/records/committed.hpp"
#include "update_state/records/recovery_records.hpp"

namespace velmora::installer_host {

using Context = update::UpdaterContext;
using Writer = update_state::InstallerWriter;

struct InstallerTransactions {
  // Recovery transaction (installer.json schema 2).
  std::function<Result<bool>(const Context&)> intent_is_recovery;
  std::function<Result<void>(const Context&, const std::filesystem::path& payload, bool legacy_present,
                             const std::optional<std::filesystem::path>& executable, const Writer& writer)>
      prepare_recovery;
  std::function<Result<void>(const Context&, const std::filesystem::path& payload, const std::optional<Writer>&)>
      retry_recovery;
  std::function<Result<void>(const Context&)> begin_recovery_copying;
  std::function<Result<void>(const Context&, const update_recovery::InstallerControl&)> finalize_recovery;
  std::function<Result<void>(const Context&, const std::optional<Writer>&)> restore_recovery;

  // Schema-1 intent flow.
  std::function<Result<update_state::Committed>(const Context&, const std::filesystem::path& payload)>
      verify_installer_target;
  std::function<Result<void>(const Context&, const update_state::Committed&,
                             const std::optional<base::JsonValue>& legacy_baseline,
                             const std::filesystem::path& legacy_skills)>
      prepare_installer;
  std::function<Result<void>(const Context&)> begin_installer_copying;
  std::function<Result<void>(const Context&, const update_recovery::InstallerControl&)> finalize_installer;
  std::function<Result<void>(const Context&)> discard_prepared_intent;
};

}  // namespace velmora::installer_host
