#pragma once
// Finishing an interrupted update. committed.json alone decides the
// direction: equal to the journal's target rolls forward, equal to its old
// record rolls back, anything else is refused for repair. Never reads the
// cancellation flag: a recovery always runs to its end.

#include "core/result.hpp"
#include "update/context/updater_context.hpp"

namespace velmora::update {

// Ok when no transaction is pending afterwards (or none was). On failure the
// journal stays, and a later call continues where this one stopped.
// Texts of its own: "Unknown update journal", "Pending update directory
// identity changed; restore the original profile", "Ambiguous commit/journal;
// repair required", "No failure parent", "Ambiguous rollback resources",
// "Missing string: bytesBase64"; the rest pass through.
Result<void> recover_update_journal(const UpdaterContext& context);

}  // namespace velmora::update
