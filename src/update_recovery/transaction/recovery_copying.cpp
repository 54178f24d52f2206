// Copying: the live installation entries go aside into the workspace, the
// placeholders prepared for them take their places, and the profile folder
// becomes the data directory. Every change is a rename of an object checked
// by identity, announced by the phase "copying" before the first one, so a
// restore can undo any prefix of it.

#include <array>
#include <string_view>

#include "platform/files/files.hpp"
#include "platform/files/resolved_path.hpp"
#include "update_recovery/files/bound_files.hpp"
#include "update_recovery/files/identity.hpp"
#include "update_recovery/model/consistency_checks.hpp"
#include "update_recovery/model/conversation_plan.hpp"
#include "update_recovery/model/recovery_intent.hpp"
#include "update_recovery/model/recovery_model.hpp"
#include "update_recovery/transaction/recovery_fault_points.hpp"
#include "update_recovery/transaction/recovery_transaction.hpp"
#include "update_state/files/layout.hpp"

namespace velmora::update_recovery {

namespace fs = std::filesystem;
namespace layout = update_state::layout;
using update_state::RecoveryIntent;

namespace {

// The executable first: the setup program can tell from it alone whether
// the new release has started to arrive.
constexpr std::array<std::string_view, 4> kCopyingOrder = {layout::kExecutableFile, layout::kResourcesFolder,
                                                           layout::kDistributionFile, layout::kUpdateSeedFolder};

// Walks kCopyingOrder, and every name must have a root in the intent, whether or not it exists.
// Example: an installation without an update seed folder has no original for it, so the live path
// must still be absent and only the candidate moves in. An existing entry first moves to
// raw/<name>, checked by its recorded identity.
Result<void> swap_install_entries(const fs::path& install, const fs::path& workspace, const RecoveryIntent& intent) {
  const fs::path raw = workspace / layout::kRecoveryRawFolder;
  const fs::path candidates = workspace / layout::kRecoveryCandidateFolder;
  for (std::string_view name : kCopyingOrder) {
    const update_state::RecoveryRoot* root = find_recovery_root(intent.roots, name);
    if (root == nullptr) return fail("Invalid recovery write set");
    const fs::path live = install / name;
    if (root->original) {
      TRY(move_recovery_entry(live, raw / name, root->original));
      VELMORA_RECOVERY_POINT("recovery.copying-entry-moved-aside", name);
    } else if (platform::path_exists(live)) {
      return fail("Originally absent installation root appeared");
    }
    // The candidate moves in for all four names, including those where no original existed.
    TRY(move_recovery_entry(candidates / name, live, root->candidate));
    VELMORA_RECOVERY_POINT("recovery.copying-candidate-placed", name);
  }
  return ok();
}

// A listing that fails is reported the same way as one that has entries.
Result<void> require_empty_folder(const fs::path& path) {
  auto folder = platform::open_directory(path);
  if (!folder) return fail(io_error_text(folder.error()));
  auto names = platform::list_directory(*folder);
  if (!names || !names->empty()) return fail("Destination profile is no longer empty");
  return ok();
}

// Mirrors return_profile in restore. Without a legacy profile, an existing data folder stays, and
// otherwise the staged new data folder moves in. With a legacy profile, an existing empty data
// folder is put aside in the stage before the legacy folder takes its place.
Result<void> place_profile(const update::UpdaterContext& context, const fs::path& stage, const RecoveryIntent& intent) {
  const fs::path& data = context.dataRoot;
  const auto moved = [](std::string_view to) { VELMORA_RECOVERY_POINT("recovery.copying-profile-moved", to); };
  if (!intent.legacyIdentity) {
    if (intent.dataBefore) return ok();
    TRY(move_recovery_entry(stage / layout::kRecoveryNewDataFolder, data, intent.dataIdentity));
    moved("data");
    return ok();
  }
  if (intent.dataBefore) {
    // Checked right before the move, so entries that appeared since prepare stop copying instead
    // of being put aside into the stage.
    TRY(require_empty_folder(data));
    TRY(move_recovery_entry(data, stage / layout::kRecoveryOriginalEmptyDataFolder, intent.dataBefore));
    moved(layout::kRecoveryOriginalEmptyDataFolder);
  }
  TRY(move_recovery_entry(layout::legacy_profile_folder(data), data, intent.dataIdentity));
  moved("data");
  return ok();
}

}  // namespace

Result<void> begin_recovery_copying(const update::UpdaterContext& context) {
  RecoveryIntent intent = TRY(read_recovery_intent(context));
  // Only a prepared intent may start copying. Restore treats a prepared intent as having changed
  // nothing live, so every check runs before the phase changes.
  if (intent.phase != "prepared") return fail("Recovery copying requires prepared intent");
  TRY(check_conversation_input(context, intent));
  TRY(verify_recovery_backups(context, intent));
  intent.phase = "copying";
  // The phase is durable before the raw folder is made or anything moves, so after a crash at any
  // later point restore runs its full undo.
  TRY(write_recovery_intent(context.installRoot, intent));
  VELMORA_RECOVERY_POINT("recovery.copying-phase-written", intent.workId);

  const fs::path workspace = TRY(recovery_workspace_path(context.installRoot, intent.workId));
  TRY(create_single_directory(workspace, layout::kRecoveryRawFolder));
  VELMORA_RECOVERY_POINT("recovery.copying-raw-created", intent.workId);
  TRY(swap_install_entries(context.installRoot, workspace, intent));
  // Derived from the data root and the work id, like the stage that finalize and restore bind.
  const fs::path stage = TRY(recovery_data_stage_path(context.dataRoot, intent.workId));
  return place_profile(context, stage, intent);
}

}  // namespace velmora::update_recovery
