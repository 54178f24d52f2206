#pragma once
// Verification of a Committed-shaped state from its own bytes against the
// trust record, and its authorization for one installation. Nothing is
// cached: every call verifies signature, hashes, identity, data formats,
// skills catalogs and compatibility anew.

#include <string>

#include "base/json/value.hpp"
#include "core/result.hpp"
#include "update/context/updater_context.hpp"
#include "update/trust/trust.hpp"
#include "update_state/records/committed.hpp"

namespace velmora::update {

// Largest decoded distribution.json.
inline constexpr std::uint64_t kMaxDistributionSize = 262'144;

// The parsed, verified material of one committed state or update target.
struct VerifiedTarget {
  std::string catalogDigest;   // SHA-256 of the signed catalog payload
  std::string skillSetId;      // id of the active skills catalog
  base::JsonValue catalog;     // the signed catalog payload
  base::JsonValue app;         // the application descriptor (app.json)
  base::JsonValue skills;      // the active skills catalog
  base::JsonValue seedSkills;  // the seed skills catalog
};

// The supported data formats:
// {"conversations":{"read":[1,2],"write":2},"skillStore":1}.
base::JsonValue supported_data_formats();

// Verifies the record's proofs, signed catalog, application descriptor,
// distribution, skills catalogs and their compatibility, in that order; the
// first broken check gives the text. Reads no file.
Result<VerifiedTarget> verify_committed(const update_state::Committed& record, const Trust& trust);

// The record must belong to the context's data directory ("Non-Unicode data
// root", "Update belongs to another data root", both before any signature
// work), verify, and require the running executable ("A signed installer
// with a new bootstrap is required").
Result<VerifiedTarget> authorize_target(const UpdaterContext& context, const update_state::Committed& record);

// The installation's .updates/committed.json, read and authorized. A missing
// file is an error like any other: callers test for it first.
Result<update_state::Committed> read_committed_state(const UpdaterContext& context);

// The check a desktop start hands to open_updater_context: the installation's
// committed state, read and authorized from its own bytes (signature,
// descriptors, skills, compatibility, this data directory and this
// executable); the record itself is not needed at an open.
Result<void> check_committed_state(const UpdaterContext& context);

}  // namespace velmora::update
