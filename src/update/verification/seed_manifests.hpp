#pragma once
// The release a seed folder holds, as a Committed record: the first start's
// update-seed and the installer's seed folders carry the same three
// manifests (envelope.json, app.json, skills.json) and are read by this one
// reader. What differs between the two is passed in.

#include <filesystem>

#include "base/json/value.hpp"
#include "core/result.hpp"
#include "update_state/records/committed.hpp"

namespace velmora::update {

// Where the data-root check lies among the reads: the first start parses the
// skills catalog first, the installer checks the data root first, so a
// broken skills.json under a non-Unicode data root gives each its own text.
enum class DataRootCheck { AfterSkillsParse, BeforeSkillsParse };

struct SeedManifests {
  std::filesystem::path seed;      // the folder holding the three manifests
  std::filesystem::path dataRoot;  // the record's data root
  base::JsonValue receipt;         // the record's receipt
  DataRootCheck dataRootCheck = DataRootCheck::AfterSkillsParse;
};

// The record of origin "app-seed", the seed skills active, without proofs
// and without checking signatures. Reads envelope.json (the JSON file
// reader), app.json and skills.json (bounded to the descriptor limit), then
// parses skills.json and checks the data root in the order asked
// ("Non-Unicode data root"), then the skills catalog's own texts.
Result<update_state::Committed> read_seed_manifests(const SeedManifests& source);

}  // namespace velmora::update
