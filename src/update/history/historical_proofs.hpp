#pragma once
// Historical baseline proofs: each shows that a catalog signed under the
// program's trust names the bytes of a legacy baseline descriptor and
// accepts that baseline's skill set. Committed states that replaced a legacy
// installation carry them, and every verification of such a state checks
// them again. Reads memory only.

#include <map>
#include <span>
#include <string>

#include "core/result.hpp"
#include "update/trust/trust.hpp"
#include "update_state/records/committed.hpp"

namespace velmora::update {

// Most proofs one list may hold.
inline constexpr std::size_t kMaxHistoricalProofs = 32;

// Baseline digest (SHA-256 of the descriptor bytes) -> skill-set id of the
// baseline's skills catalog, in bytewise digest order.
using ProofMap = std::map<std::string, std::string>;

// Checks every proof in list order; the first failure gives the text:
// "Too many historical baseline proofs" (before any proof is looked at), the
// signed catalog's texts, "Unknown historical baseline reference", the
// base64 and descriptor texts, "Historical baseline installer mismatch", the
// inventory texts, "Historical baseline bootstrap path mismatch", the skills
// catalog's texts, "Historical baseline was not accepted by its signed
// catalog", "Duplicate historical baseline proof". An empty list gives an
// empty map.
Result<ProofMap> verify_historical_proofs(std::span<const update_state::LegacyProvenance> proofs, const Trust& trust);

}  // namespace velmora::update
