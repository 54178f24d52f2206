#pragma once
// The check of the installation's committed state that a desktop-mode open
// runs before it hands the context out.

#include <functional>

#include "core/result.hpp"
#include "update/trust/updater_context.hpp"

namespace velmora::update {

// Called only when .updates/committed.json exists; its error text fails the
// open.
using CommittedStateCheck = std::function<Result<void>(const UpdaterContext&)>;

// Reads .updates/committed.json (links refused, state-file limits, strict
// JSON, the Committed reader; their texts on failure) and requires the
// record to belong to this context's data directory: "Non-Unicode data root"
// when the directory's text is not UTF-8, "Update belongs to another data
// root" when the record's dataRoot differs from it byte for byte.
//
// This binds the record to the data directory only. The full authorization
// also verifies the record from its own bytes against the trust (signed
// catalog, application descriptor, distribution, skills catalogs and their
// compatibility, historical proofs) and then requires the signed catalog's
// requiredBootstrapHash to equal the context's bootstrap hash ("A signed
// installer with a new bootstrap is required"); a caller that has it passes
// it to open_updater_context in place of this one.
Result<void> check_committed_data_root(const UpdaterContext& context);

}  // namespace velmora::update
