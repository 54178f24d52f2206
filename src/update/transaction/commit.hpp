#pragma once
// The second half of an update: install the skill packages, swap the
// resources tree, run the health check of the new release, write
// committed.json (the commit point), record the active set, clean up and
// write the last attempt. Also the cleanup that the journal recovery shares,
// and the setting aside of a stale staging folder.

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "core/result.hpp"
#include "update/context/updater_context.hpp"
#include "update_state/records/journal.hpp"

namespace velmora::update {

// The complete-set health check of a release: the shell runs the release's
// health script on the context's installation root in `workspace`, whose
// expected.json already holds `expectation`. Ok only when the script
// confirmed exactly the expected release and skill set.
using HealthRunner = std::function<Result<void>(const UpdaterContext& context, const std::filesystem::path& workspace,
                                                const base::JsonValue& expectation)>;

// expected.json of a health workspace.
struct HealthExpectation {
  base::JsonValue app;           // the target's app.json as parsed
  base::JsonValue appReleaseId;  // the catalog's appRelease.sha256, or null
  std::string skillSetId;
  std::string skillStore;  // <data>/skill-store as text
  std::string baseUrl;
  bool allowInsecure = false;
};

// The six keys as a free object (written in bytewise key order).
base::JsonValue health_expectation_value(const HealthExpectation& expectation);

// The expectation of an update target.
HealthExpectation update_health_expectation(const UpdaterContext& context, const base::JsonValue& catalog,
                                            const base::JsonValue& app, std::string_view skill_set_id);

// What apply hands to commit. Everything is borrowed from the caller except
// the journal, whose phase the commit changes.
struct CommitRequest {
  const std::atomic<bool>& cancelled;
  const UpdaterContext& context;
  const base::JsonValue& catalog;  // the target's verified catalog payload
  const base::JsonValue& app;      // its application descriptor
  const base::JsonValue& skills;   // its active skills catalog
  std::string skillSetId;
  std::string txId;
  bool replaceResources = false;
  update_state::Journal journal;
  const HealthRunner& health;
};

// Ok: committed and last-attempt.json written (the cleanup may be pending).
// Any error before the commit point calls for a roll-back, after it for a
// roll-forward. "Update cancelled before commit" when the flag is set at
// one of its three checks.
Result<void> commit_update(CommitRequest request);

// The installation root and the data root must still be the folders whose
// identities the journal recorded, else "Pending update directory identity
// changed; restore the original profile".
Result<void> check_journal_roots(const UpdaterContext& context, const update_state::Journal& journal);

// Removes tx/previous, next, the skill staging slot of the transaction and
// its health workspace, then the journal (an absent journal is an error),
// stopping at the first failure.
Result<void> cleanup_update(const UpdaterContext& context, std::string_view tx_id);

// Moves a stale .updates/next to .updates/abandoned/<nanoseconds since 1970>.
Result<void> abandon_next(const std::filesystem::path& install_root);

}  // namespace velmora::update
