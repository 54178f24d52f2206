/*
 * Carries an authorized update from a prepared journal to a committed state, then clears its
 * leftovers. commit_update works in a fixed order. It installs skill packages and, when asked,
 * swaps the resources folder with the staged one, keeping the old one under the previous folder.
 * It then rewrites the journal as "probing", writes distribution.json and verifies. Next it runs
 * the health runner in a per-transaction workspace holding a written expectation, and verifies
 * again. Only then does it write the committed record, active.json and the last-attempt record.
 * cleanup_update removes the transaction's folders and then the journal, and abandon_next moves a
 * leftover next folder aside.
 */
#include "update/transaction/commit.hpp"

#include "base/json/accessors.hpp"
#include "platform/files/resolved_path.hpp"
#include "update/skill_store/skill_store.hpp"
#include "update/transaction/fault_points.hpp"
#include "update/transaction/folders.hpp"
#include "update/transaction/last_attempt.hpp"
#include "update/transaction/material.hpp"
#include "update_state/files/layout.hpp"
#include "update_state/files/path_parts.hpp"
#include "update_state/files/reparse.hpp"
#include "update_state/files/state_writer.hpp"
#include "update_state/inventory/tree.hpp"
#include "update_state/records/state_files.hpp"

namespace velmora::update {

namespace fs = std::filesystem;
namespace layout = update_state::layout;
using base::JsonObject;
using base::JsonValue;
using base::member_or_null;

JsonValue health_expectation_value(const HealthExpectation& expectation) {
  JsonObject object;
  object["allowInsecure"] = expectation.allowInsecure;
  object["app"] = expectation.app;
  object["appReleaseId"] = expectation.appReleaseId;
  object["baseUrl"] = expectation.baseUrl;
  object["skillSetId"] = expectation.skillSetId;
  object["skillStore"] = expectation.skillStore;
  return object;
}

// appReleaseId is the catalog's appRelease.sha256 when that is a string; a catalog without
// appRelease gives null. skillStore is the skill-store folder under the data root, as a string.
HealthExpectation update_health_expectation(const UpdaterContext& context, const JsonValue& catalog,
                                            const JsonValue& app, std::string_view skill_set_id) {
  HealthExpectation expectation;
  expectation.app = app;
  const JsonValue* release = catalog.find("appRelease");
  const JsonValue* sha = release != nullptr ? release->find("sha256") : nullptr;
  expectation.appReleaseId = sha != nullptr && sha->is_string() ? *sha : JsonValue(nullptr);
  expectation.skillSetId = std::string(skill_set_id);
  expectation.skillStore = layout::skill_store_folder(context.dataRoot).string();
  expectation.baseUrl = context.trust.baseUrl;
  expectation.allowInsecure = context.trust.allowInsecure;
  return expectation;
}

namespace {

// Consulted before anything moves, before the health run, and after the second verification; once
// the committed record is written it is no longer read.
Result<void> check_not_cancelled(const std::atomic<bool>& cancelled) {
  if (cancelled.load()) return fail("Update cancelled before commit");
  return ok();
}

// The descriptor's distribution.json bytes written over the installation's.
Result<void> write_distribution(const fs::path& install_root, const JsonValue& app) {
  const std::string bytes = TRY(distribution_bytes(app));
  return update_state::write_file_atomically(layout::distribution_path(install_root), bytes);
}

// Run after distribution.json is written and again after the health run: resources against the app
// descriptor's files, then every skill package.
Result<void> verify_release(const CommitRequest& request) {
  TRY(update_state::verify_inventory_tree(layout::resources_folder(request.context.installRoot),
                                          member_or_null(request.app, "files")));
  return verify_skill_packages(request.context.dataRoot, request.skills);
}

}  // namespace

// Both roots must still have the identities recorded when the journal was prepared. Either
// mismatch fails with the same text, while a failure reading an identity passes on its own error.
Result<void> check_journal_roots(const UpdaterContext& context, const update_state::Journal& journal) {
  constexpr const char* kChanged = "Pending update directory identity changed; restore the original profile";
  if (TRY(update_state::directory_identity(context.installRoot)) != journal.installIdentity) return fail(kChanged);
  if (TRY(update_state::directory_identity(context.dataRoot)) != journal.dataIdentity) return fail(kChanged);
  return ok();
}

Result<void> commit_update(CommitRequest request) {
  const UpdaterContext& context = request.context;
  const fs::path& install = context.installRoot;
  const char* tx = request.txId.c_str();
  TRY(check_not_cancelled(request.cancelled));
  // Linux cannot stop a held folder from being swapped, so before anything
  // is moved the roots must still be the folders the journal names.
  TRY(check_journal_roots(context, request.journal));

  // The transaction id serves as the staging slot and no source is given, so packages come from
  // the staging folders check_staged_skills examined; a package that already verifies is left as
  // it is.
  TRY(install_skill_packages(context.dataRoot, request.skills, request.txId, nullptr));
  VELMORA_TRANSACTION_POINT("transaction.packages-installed", tx);

  // The previous folder is made first, then the current resources move into it, then the staged
  // ones move in. A failure between the two renames leaves no resources folder in place, and
  // apply_update then hands the journal to recovery.
  if (request.replaceResources) {
    const fs::path previous = previous_folder(install);
    TRY(create_folders(previous));
    VELMORA_TRANSACTION_POINT("transaction.previous-created", tx);
    TRY(rename_folder(layout::resources_folder(install), previous / layout::kResourcesFolder));
    VELMORA_TRANSACTION_POINT("transaction.resources-moved-aside", tx);
    TRY(rename_folder(layout::updates_path(install, layout::kNextFolder) / layout::kResourcesFolder,
                      layout::resources_folder(install)));
    VELMORA_TRANSACTION_POINT("transaction.resources-swapped", tx);
  }

  request.journal.phase = "probing";
  TRY(update_state::write_state_journal(layout::updates_path(install, layout::kJournalFile), request.journal));
  VELMORA_TRANSACTION_POINT("transaction.journal-probing", tx);

  TRY(write_distribution(install, request.app));
  VELMORA_TRANSACTION_POINT("transaction.distribution-written", tx);
  TRY(verify_release(request));

  const fs::path workspace = health_workspace(install, request.txId);
  // The workspace path is checked for a reparse point before the folders are created and the
  // expectation file is written inside.
  TRY(update_state::reject_reparse_path(workspace));
  TRY(create_folders(workspace));
  const JsonValue expectation =
      health_expectation_value(update_health_expectation(context, request.catalog, request.app, request.skillSetId));
  TRY(update_state::write_state_value(workspace / layout::kHealthExpectationFile, expectation));
  VELMORA_TRANSACTION_POINT("transaction.expectation-written", tx);

  TRY(check_not_cancelled(request.cancelled));
  // A missing runner is refused only after the workspace and expectation exist, but before
  // anything is recorded as committed.
  if (!request.health) return fail("Cannot start complete-set health: no health runner");
  TRY(request.health(context, workspace, expectation));
  VELMORA_TRANSACTION_POINT("transaction.health-passed", tx);
  // Nothing the health script did may have changed the release or the packages.
  TRY(verify_release(request));
  VELMORA_TRANSACTION_POINT("transaction.verified-again", tx);
  TRY(check_not_cancelled(request.cancelled));

  // The committed record is written first, then active.json; after both, a cleanup failure no
  // longer fails the update.
  TRY(update_state::write_state_committed(layout::updates_path(install, layout::kCommittedFile),
                                          request.journal.target));
  VELMORA_TRANSACTION_POINT("transaction.committed", tx);
  TRY(write_active_skill_set(context.dataRoot, request.journal.target));
  VELMORA_TRANSACTION_POINT("transaction.active-set-written", tx);

  LastAttempt attempt;
  attempt.ok = true;
  attempt.txId = request.journal.txId;
  // A failed cleanup keeps attempt.ok true and records cleanupPending with the error text for a
  // later pass.
  if (auto cleaned = cleanup_update(context, request.journal.txId); !cleaned) {
    attempt.cleanupPending = true;
    attempt.error = postponed_cleanup_text(cleaned.error());
  }
  TRY(write_last_attempt(install, attempt));
  VELMORA_TRANSACTION_POINT("transaction.last-attempt-written", tx);
  return ok();
}

// The journal goes last, so while any other leftover remains the journal still exists; each step
// stops the cleanup at its first failure.
Result<void> cleanup_update(const UpdaterContext& context, std::string_view tx_id) {
  const fs::path& install = context.installRoot;
  const std::string tx(tx_id);
  TRY(update_state::remove_tree(previous_folder(install)));
  VELMORA_TRANSACTION_POINT("transaction.cleanup-previous-removed", tx.c_str());
  TRY(update_state::remove_tree(layout::updates_path(install, layout::kNextFolder)));
  VELMORA_TRANSACTION_POINT("transaction.cleanup-next-removed", tx.c_str());
  TRY(update_state::remove_tree(skill_staging_folder(context.dataRoot, tx_id)));
  VELMORA_TRANSACTION_POINT("transaction.cleanup-staging-removed", tx.c_str());
  TRY(update_state::remove_tree(health_workspace(install, tx_id)));
  VELMORA_TRANSACTION_POINT("transaction.cleanup-health-removed", tx.c_str());
  TRY(remove_file(layout::updates_path(install, layout::kJournalFile)));
  VELMORA_TRANSACTION_POINT("transaction.cleanup-journal-removed", tx.c_str());
  return ok();
}

// Without a next folder there is nothing to do; otherwise it moves to a folder under the abandoned
// folder named by the current time in nanoseconds.
Result<void> abandon_next(const fs::path& install_root) {
  const fs::path next = layout::updates_path(install_root, layout::kNextFolder);
  if (!platform::path_exists(next)) return ok();
  TRY(update_state::reject_reparse_path(next));
  const std::uint64_t nanos = TRY(unix_nanos());
  const fs::path destination = layout::updates_path(install_root, layout::kAbandonedFolder) / std::to_string(nanos);
  auto parent = update_state::parent_of(destination);
  if (!parent) return fail("No quarantine parent");
  TRY(create_folders(*parent));
  return rename_folder(next, destination);
}

}  // namespace velmora::update
