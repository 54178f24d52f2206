#pragma once
// The first half of an installation's prepare, which only reads: the signed
// target of the setup program's payload, the refusals of pending work, the
// proof of what the installation holds now (its committed state, exactly one
// published legacy baseline, or nothing), the historical proofs and the
// plan for the profile's conversations and skill sets. Its result is all the
// second half needs to write the transaction.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "core/result.hpp"
#include "update/context/updater_context.hpp"
#include "update/verification/verified_target.hpp"
#include "update_recovery/copy/copy_workers.hpp"
#include "update_recovery/model/installer_seed.hpp"
#include "update_recovery/model/legacy_baselines.hpp"
#include "update_state/records/previous.hpp"
#include "update_state/records/recovery_records.hpp"

namespace velmora::update_recovery {

// The old installation as proven: its kind, what it must hold, the copy plan
// of its resources, the trusted source of its executable and its live
// update-seed when there is one.
struct ProvenOldState {
  update_state::Previous previous;
  std::optional<OldBinding> binding;                      // none for an empty installation
  std::vector<CopyJob> resources;                         // the backup plan of resources
  std::optional<std::filesystem::path> bootstrap_source;  // the live executable or the running one
  base::JsonValue bootstrap_entry;                        // FileEntry of the bytes hashed there
  std::optional<InstallerSeed> old_seed;                  // loaded from the live update-seed
};

struct PreparePlan {
  InstallerSeed payload;  // its target carries the merged historical proofs
  update::VerifiedTarget verified;
  ProvenOldState old;
  bool legacy_profile = false;           // the profile source is the legacy folder
  std::filesystem::path profile_source;  // the legacy folder or the data root
  std::uint64_t at = 0;                  // seconds since 1970
  update_state::ProfilePlan profile;
};

// False only when `app` has a "requiredBootstrapHash" string equal to `hash`.
bool bootstrap_hash_differs(const base::JsonValue& app, std::string_view hash);

// The copy plan of <root>/resources against the old application files, with
// `repair` as the trusted source of files missing there.
Result<std::vector<CopyJob>> plan_resources_copy(const std::filesystem::path& root,
                                                 const std::optional<std::filesystem::path>& repair,
                                                 const OldBinding& binding);

// Proves the old installation for `payload`'s target (see prepare_recovery).
// The legacy flag only refuses a committed installation.
Result<ProvenOldState> prove_old_state(const update::UpdaterContext& context, const InstallerSeed& payload,
                                       const update::VerifiedTarget& verified, bool legacy_present,
                                       const std::optional<std::filesystem::path>& executable);

// Everything prepare checks and decides before it writes, in order; the
// first refusal's text.
Result<PreparePlan> plan_recovery_prepare(const update::UpdaterContext& context,
                                          const std::filesystem::path& payload_dir, bool legacy_present,
                                          const std::optional<std::filesystem::path>& executable,
                                          const update_state::InstallerWriter& writer);

}  // namespace velmora::update_recovery
