#pragma once
// The work behind the helper's stages: prepare at start-up, then copying,
// finalize and release as the setup program commands them. The mode and
// what prepare found choose the transaction: the uninstall path, the
// crash-safe recovery transaction (every fresh installation or upgrade), or
// the schema-1 intent an earlier helper left. Every stage leaves a timing.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "installer_host/installer_binding.hpp"
#include "installer_host/stage_timings.hpp"
#include "installer_host/transaction_interface.hpp"
#include "update/context/updater_context.hpp"

namespace velmora::installer_host {

inline constexpr std::string_view kUnknownControlStage = "unknown-control";

// What the stages share with the control loop for one run.
struct StageState {
  const InstallerTransactions& transactions;
  const update::UpdaterContext& context;
  const InstallerBinding& binding;
  std::filesystem::path controlDir;
  std::filesystem::path payloadDir;
  std::optional<std::filesystem::path> executable;
  bool uninstall = false;
  bool legacyPresent = false;
  bool variableUnset = false;
  std::filesystem::path legacyDir;
  bool recoveryTransaction = false;  // set by a prepare that ran the recovery transaction
  bool finalized = false;            // set by a successful finalize
  StageTimings timings;
};

// Uninstall: the guard; install: a new recovery transaction (an earlier
// one's intent is first restored), or the schema-1 intent's prepare.
Result<void> prepare_installer_stage(StageState& state);

// The stage name of a command text: the command itself, or "unknown-control".
std::string_view stage_name(std::string_view command);

// Carries out one command. Texts, besides the operations' own: "Invalid
// installer control command or premature release", the system's text of a
// failed acknowledgement write.
Result<void> handle_installer_command(StageState& state, std::string_view command);

// Refused with "Finish updater/installer recovery before uninstall" while
// .updates holds a journal or an installer intent.
Result<void> check_uninstall_allowed(const update::UpdaterContext& context);

// Empties the installation's .updates except its owner.lock.
Result<void> clear_updater_state(const update::UpdaterContext& context);

}  // namespace velmora::installer_host
