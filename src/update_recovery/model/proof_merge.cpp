/*
 * Builds one proof list out of three by verifying each list, keying every proof by the SHA-256 of
 * its decoded baseline bytes in a std::map and keeping only the first proof stored under each key.
 * The map's key order becomes the order of the result, which is then verified once more as a
 * whole.
 */
#include "update_recovery/model/proof_merge.hpp"

#include <map>
#include <string>

#include "base/encoding/base64.hpp"
#include "base/encoding/sha256.hpp"
#include "update/history/historical_proofs.hpp"

namespace velmora::update_recovery {

using update_state::LegacyProvenance;

Result<std::vector<LegacyProvenance>> merge_historical_proofs(std::span<const LegacyProvenance> first,
                                                              std::span<const LegacyProvenance> second,
                                                              std::span<const LegacyProvenance> third,
                                                              const update::Trust& trust) {
  std::map<std::string, LegacyProvenance> by_digest;
  for (const std::span<const LegacyProvenance> list : {first, second, third}) {
    TRY(update::verify_historical_proofs(list, trust));
    for (const LegacyProvenance& proof : list) {
      // Verified above, so the base64 decodes.
      const std::string bytes = TRY(base::decode_canonical_base64(proof.baselineBase64));
      by_digest.try_emplace(base::sha256_hex(bytes), proof);
    }
  }
  std::vector<LegacyProvenance> merged;
  merged.reserve(by_digest.size());
  for (auto& [digest, proof] : by_digest) merged.push_back(std::move(proof));
  // The union can fail here even when all three lists passed on their own; for example, three
  // lists of 20 proofs with distinct baselines give 60 proofs, above the 32 the whole result may
  // hold.
  TRY(update::verify_historical_proofs(merged, trust));
  return merged;
}

}  // namespace velmora::update_recovery
