#pragma once
// What an existing installation must hold, proven from its committed record
// or from a published legacy baseline against the installer target's signed
// catalog. Reads memory only.

#include <optional>
#include <string>

#include "base/json/value.hpp"
#include "core/result.hpp"
#include "update/context/updater_context.hpp"
#include "update/verification/verified_target.hpp"
#include "update_state/records/previous.hpp"

namespace velmora::update_recovery {

// Largest old distribution.json.
inline constexpr std::uint64_t kMaxOldDistributionSize = 262'144;

struct OldBinding {
  std::string bootstrapHash;      // SHA-256 hex the old executable must have
  std::string distributionBytes;  // the old distribution.json, exactly
  base::JsonValue files;          // the old application inventory of resources
  base::JsonValue skills;         // the old skills catalog
};

// Nothing for an empty previous state. Own texts: "Non-Unicode profile",
// "Old committed belongs to another data root", "Missing string:
// installerSha256", "Unsupported published legacy installer", "Legacy
// baseline reference changed", "Legacy descriptor bytes mismatch", "Legacy
// baseline is incompatible with installer target", "Missing string:
// bytesBase64", "Invalid number: size", "Old distribution binding mismatch";
// besides them the texts of the verifications it runs.
Result<std::optional<OldBinding>> verify_legacy_baselines(const update::UpdaterContext& context,
                                                          const update_state::Previous& previous,
                                                          const update::VerifiedTarget& target);

}  // namespace velmora::update_recovery
