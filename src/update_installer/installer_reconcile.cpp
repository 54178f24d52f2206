/*
 * Settles an installer intent found at a desktop start. committed_target gives the committed.json
 * record only when it equals the intent's target. finish_installer_intent then completes that
 * installation through complete_committed_intent, or else discards a "prepared" intent, or else
 * fails. Because the committed check comes first, a committed intent is completed whatever its
 * phase.
 */
#include "update_installer/installer_reconcile.hpp"

#include <optional>

#include "base/json/accessors.hpp"
#include "platform/files/files.hpp"
#include "platform/files/resolved_path.hpp"
#include "update/skill_store/skill_store.hpp"
#include "update/transaction/folders.hpp"
#include "update/transaction/material.hpp"
#include "update/verification/verified_target.hpp"
#include "update_installer/installer_intent.hpp"
#include "update_state/files/layout.hpp"
#include "update_state/files/state_writer.hpp"
#include "update_state/inventory/tree.hpp"
#include "update_state/records/state_files.hpp"

namespace velmora::update_installer {

namespace fs = std::filesystem;
namespace layout = update_state::layout;
using update_state::Committed;

namespace {

// The record in committed.json when it is the intent's target.
Result<std::optional<Committed>> committed_target(const update::UpdaterContext& context,
                                                  const update_state::Intent& intent) {
  const fs::path path = layout::updates_path(context.installRoot, layout::kCommittedFile);
  // A missing committed.json is not an error; the intent then falls through to its phase.
  if (!platform::entry_present(path)) return std::optional<Committed>();
  Committed record = TRY(update_state::read_committed(path));
  // A committed.json recording any other target is treated the same as a missing one.
  if (!update_state::committed_json_equal(record, intent.target)) return std::optional<Committed>();
  return std::optional<Committed>(std::move(record));
}

// The installer wrote everything and committed; the start finishes what the
// helper would have done after its commit point.
Result<void> complete_committed_intent(const update::UpdaterContext& context, const Committed& record) {
  // Every check runs before the first write, and installer.json is removed last. So a failure at
  // any step leaves the intent in place and its files partly written.
  const update::VerifiedTarget target = TRY(update::authorize_target(context, record));
  TRY(verify_installed_bootstrap(context));
  TRY(update_state::verify_inventory_tree(layout::resources_folder(context.installRoot),
                                          base::member_or_null(target.app, "files")));
  TRY(update::verify_skill_packages(context.dataRoot, target.skills));
  const std::string distribution = TRY(update::distribution_bytes(target.app));
  TRY(update_state::write_file_atomically(layout::distribution_path(context.installRoot), distribution));
  TRY(update::write_active_skill_set(context.dataRoot, record));
  return update::remove_file(layout::updates_path(context.installRoot, layout::kInstallerFile));
}

}  // namespace

Result<void> finish_installer_intent(const update::UpdaterContext& context) {
  const update_state::Intent intent = TRY(read_installer_intent(context));
  const std::optional<Committed> committed = TRY(committed_target(context, intent));
  if (committed) return complete_committed_intent(context, *committed);
  if (intent.phase == "prepared") return discard_prepared_intent(context);
  return fail("Installer repair required: run the same signed installer again");
}

}  // namespace velmora::update_installer
