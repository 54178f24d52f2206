#pragma once
// The first half of an update requested by the backend: refuse while an
// earlier transaction is pending, check the request against the staged plan,
// read and authorize the staged release, build the target committed state
// with its receipt, check paths, saved conversations, the staged tree and
// skill packages, advance the replay watermark and write the journal; then
// commit, and after a failed commit recover and record the refusal.

#include <atomic>
#include <string_view>

#include "core/result.hpp"
#include "update/context/updater_context.hpp"
#include "update/transaction/commit.hpp"

namespace velmora::update {

// Ok only when the commit succeeded. `cancelled` is the caller's
// shutting-down flag: once it reads true the transaction stops before its
// commit point. `health` runs the new release's health check.
Result<void> apply_update(const UpdaterContext& context, std::string_view tx_id, std::string_view digest,
                          const std::atomic<bool>& cancelled, const HealthRunner& health);

}  // namespace velmora::update
