#pragma once
// The union of the historical baseline proofs of up to three records, one
// proof per baseline, so that a new committed state keeps every provenance
// its predecessors could show.

#include <span>
#include <vector>

#include "core/result.hpp"
#include "update/trust/trust.hpp"
#include "update_state/records/committed.hpp"

namespace velmora::update_recovery {

// Each list is verified on its own first; the first proof met for a
// baseline digest is kept (an earlier list wins). The result is ordered by
// baseline digest and verified again as a whole (at most 32 proofs).
Result<std::vector<update_state::LegacyProvenance>> merge_historical_proofs(
    std::span<const update_state::LegacyProvenance> first, std::span<const update_state::LegacyProvenance> second,
    std::span<const update_state::LegacyProvenance> third, const update::Trust& trust);

}  // namespace velmora::update_recovery
