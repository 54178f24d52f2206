#pragma once
// The conversation side of an installation: before anything is replaced,
// every unfinished saved conversation must have a pin the new release
// accepts and whose skill set will be there, and the conversations of a
// replaced legacy release, which carry no pin, are pinned to the legacy
// skill set through a migration receipt. Later steps prove that the
// conversation index is still the one the plan was made from.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "update/context/updater_context.hpp"
#include "update/history/historical_proofs.hpp"
#include "update/verification/verified_target.hpp"
#include "update_state/records/intent.hpp"
#include "update_state/records/recovery_records.hpp"

namespace velmora::update_recovery {

// What a replaced legacy installation brings: the skill-set id of its
// baseline's skills catalog and the digest that identifies the baseline.
struct LegacyExpectation {
  std::string skillSetId;
  std::string referenceDigest;
};

// Reads conversations.json and legacy-skill-migration.json of the profile
// source (96 MiB each) and decides every conversation's pin; writes
// nothing. The plan holds the index digest, the receipt still to be
// written (only when a legacy installation is replaced and the profile has
// no receipt yet) and the pins of all unfinished conversations, each once,
// in bytewise order. `now` (seconds since 1970) dates a new receipt.
Result<update_state::ProfilePlan> plan_conversation_migration(const std::filesystem::path& profile_source,
                                                              const update::VerifiedTarget& target,
                                                              const std::optional<LegacyExpectation>& legacy,
                                                              const update::ProofMap& proofs, std::uint64_t now);

// conversations.json of the transaction's profile folder (found and bound
// by its identity) is exactly what the plan was made from: present with the
// planned digest, or absent when the plan found none. Otherwise
// "Conversation input changed during installer transaction". Reads only.
Result<void> check_conversation_input(const update::UpdaterContext& context,
                                      const update_state::RecoveryIntent& intent);

}  // namespace velmora::update_recovery
