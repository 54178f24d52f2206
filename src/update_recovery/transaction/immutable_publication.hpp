#pragma once
// Before finalize moves anything into the data directory it decides what is
// missing there and records it: every signed file of the catalogs is either
// present with its signed content, or lies below the shallowest missing
// folder or file on its way (the frontier). Each frontier path becomes one
// publication naming the staged object by identity and content, and the
// record is written in phase "publishing" before the first move, so that a
// restore can take back exactly what was published.

#include <span>

#include "base/json/value.hpp"
#include "core/result.hpp"
#include "update/context/updater_context.hpp"
#include "update_recovery/files/bound_root.hpp"
#include "update_state/records/intent.hpp"

namespace velmora::update_recovery {

// `intent` is in phase "copying"; `catalogs` are the skills catalogs staged
// below <data stage>/publish/skill-store (the target's first); `data` is the
// bound data directory. On success the intent's publications and phase are
// replaced and installer.json holds it; nothing has moved. Own texts:
// "Conflicting immutable staged files", "Immutable publication parent is
// not a directory", "Immutable set conflict", "Non-Unicode publication",
// "Invalid frontier", "Invalid publication file"; besides them the texts of
// the reads, checks and identities it runs. On failure nothing is written.
Result<void> publish_immutable_sets(const update::UpdaterContext& context, update_state::RecoveryIntent& intent,
                                    std::span<const base::JsonValue> catalogs, BoundRoot& data);

}  // namespace velmora::update_recovery
