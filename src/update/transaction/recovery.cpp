/*
 * Finishes a transaction whose journal survived a stop. The journal is read and validated, the
 * roots are checked, and both the old and target records are authorized. committed.json is then
 * compared with each record to choose roll_forward or roll_back, and both paths re-verify the live
 * files before rewriting the active skill set. Finally the shared cleanup runs and
 * last-attempt.json is written, with a failed cleanup recorded as pending rather than returned as
 * a failure.
 */
#include "update/transaction/recovery.hpp"

#include <cstdio>

#include "base/json/accessors.hpp"
#include "base/json/reader.hpp"
#include "platform/files/resolved_path.hpp"
#include "update/skill_store/skill_store.hpp"
#include "update/transaction/commit.hpp"
#include "update/transaction/fault_points.hpp"
#include "update/transaction/folders.hpp"
#include "update/transaction/last_attempt.hpp"
#include "update/transaction/material.hpp"
#include "update/verification/verified_target.hpp"
#include "update_state/files/bounded_read.hpp"
#include "update_state/files/layout.hpp"
#include "update_state/files/limits.hpp"
#include "update_state/files/path_parts.hpp"
#include "update_state/files/reparse.hpp"
#include "update_state/files/state_writer.hpp"
#include "update_state/inventory/tree.hpp"
#include "update_state/records/journal.hpp"

namespace velmora::update {

namespace fs = std::filesystem;
namespace layout = update_state::layout;
using base::JsonValue;
using base::member_or_null;

namespace {

// Reads under the state-file size limit, then parses with the strict reader before deserializing;
// the error of each step passes through unchanged.
Result<update_state::Journal> read_journal(const fs::path& path) {
  std::string bytes = TRY(update_state::read_bounded_file(path, update_state::kStateFileLimit));
  JsonValue value = TRY(base::parse_strict_json(bytes, update_state::kStateFileLimit));
  return update_state::deserialize_journal(value);
}

// committed.json already names the target, so nothing is moved: the live resources are checked
// against the target app's file inventory and the target's skill packages are checked before the
// target's active skill set is written.
Result<void> roll_forward(const UpdaterContext& context, const update_state::Journal& journal,
                          const VerifiedTarget& target) {
  TRY(update_state::verify_inventory_tree(layout::resources_folder(context.installRoot),
                                          member_or_null(target.app, "files")));
  TRY(verify_skill_packages(context.dataRoot, target.skills));
  return write_active_skill_set(context.dataRoot, journal.target);
}

Result<void> roll_back(const UpdaterContext& context, const update_state::Journal& journal, const VerifiedTarget& old) {
  const fs::path& install = context.installRoot;
  const fs::path live = layout::resources_folder(install);
  const fs::path backup = previous_folder(install) / layout::kResourcesFolder;
  const char* tx = journal.txId.c_str();
  // A backup that still exists means the restore has not happened yet. It is verified first so
  // that the live tree is never moved aside for a broken backup. With no backup, the check after
  // this block requires the live tree to already match the old inventory.
  if (platform::path_exists(backup)) {
    TRY(update_state::verify_inventory_tree(backup, member_or_null(old.app, "files")));
    if (platform::path_exists(live)) {
      const fs::path failed =
          layout::updates_path(install, layout::kFailedFolder) / journal.txId / layout::kResourcesFolder;
      TRY(update_state::reject_reparse_path(live));
      auto parent = update_state::parent_of(failed);
      if (!parent) return fail("No failure parent");
      TRY(create_folders(*parent));
      // rename_folder would refuse to replace this folder anyway; this check gives that refusal
      // its own text.
      if (platform::path_exists(failed)) return fail("Ambiguous rollback resources");
      TRY(rename_folder(live, failed));
      VELMORA_TRANSACTION_POINT("transaction.rollback-failed-moved", tx);
    }
    // After a stop at rollback-failed-moved, a rerun finds the backup but no live tree, so only
    // this rename runs.
    TRY(rename_folder(backup, live));
    VELMORA_TRANSACTION_POINT("transaction.rollback-backup-restored", tx);
  }
  // Runs whether or not a backup was restored, so a rerun after any of the four rollback points
  // still checks the live tree against the old inventory.
  TRY(update_state::verify_inventory_tree(live, member_or_null(old.app, "files")));
  TRY(verify_skill_packages(context.dataRoot, old.skills));
  // The old distribution bytes are written atomically, before the old active set.
  const std::string bytes = TRY(distribution_bytes(old.app));
  TRY(update_state::write_file_atomically(layout::distribution_path(install), bytes));
  VELMORA_TRANSACTION_POINT("transaction.rollback-distribution-written", tx);
  TRY(write_active_skill_set(context.dataRoot, journal.old));
  VELMORA_TRANSACTION_POINT("transaction.rollback-active-set-written", tx);
  return ok();
}

}  // namespace

Result<void> recover_update_journal(const UpdaterContext& context) {
  const fs::path path = layout::updates_path(context.installRoot, layout::kJournalFile);
  // With no journal there is nothing pending, and nothing is read or written.
  if (!platform::path_exists(path)) return ok();
  const update_state::Journal journal = TRY(read_journal(path));
  // Only schema 1 and the phases "prepared" and "probing" are accepted; any other phase is refused
  // rather than guessed at.
  if (journal.schema != 1 || !base::is_transaction_id(journal.txId) ||
      (journal.phase != "prepared" && journal.phase != "probing"))
    return fail("Unknown update journal");

  // The roots are checked before either record is authorized.
  TRY(check_journal_roots(context, journal));

  const VerifiedTarget old = TRY(authorize_target(context, journal.old));
  const VerifiedTarget target = TRY(authorize_target(context, journal.target));
  // committed.json is authorized as well, so an unverifiable current record stops the recovery
  // before a direction is chosen.
  const update_state::Committed current = TRY(read_committed_state(context));

  bool forward = false;
  // The target is compared first, so if the old and target records were equal the recovery would
  // roll forward.
  if (update_state::committed_json_equal(current, journal.target)) {
    forward = true;
    TRY(roll_forward(context, journal, target));
  } else if (update_state::committed_json_equal(current, journal.old)) {
    TRY(roll_back(context, journal, old));
  } else {
    return fail("Ambiguous commit/journal; repair required");
  }

  // The function then returns only the result of writing last-attempt.json, so a failed cleanup
  // still yields ok. Any journal it left behind makes the next call repeat the verification and
  // the cleanup.
  if (auto cleaned = cleanup_update(context, journal.txId); !cleaned) {
    const std::string text = postponed_cleanup_text(cleaned.error());
    std::fprintf(stderr, "#3054: %s\n", text.c_str());
    LastAttempt pending;
    pending.cleanupPending = true;
    pending.error = text;
    pending.ok = forward;
    pending.txId = journal.txId;
    return write_last_attempt(context.installRoot, pending);
  }
  // A completed roll-back writes no last-attempt.json and leaves the existing document unchanged.
  if (!forward) return ok();
  LastAttempt recovered;
  recovered.ok = true;
  recovered.recovered = true;
  recovered.txId = journal.txId;
  return write_last_attempt(context.installRoot, recovered);
}

}  // namespace velmora::update
