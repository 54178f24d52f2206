#pragma once
// Comparisons and decodings of Committed records that the recovery needs:
// whether two records name the same signed installer target, equality
// without the historical proofs, the committed.json snapshot an intent keeps
// as base64, and the text of bytes that may not be UTF-8.

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "update_state/records/committed.hpp"

namespace velmora::update_recovery {

// Equal as JSON values once both lists of proofs are emptied.
bool same_committed_ignoring_provenance(const update_state::Committed& a, const update_state::Committed& b);

// Both records are installer targets (origin "app-seed", a receipt object
// whose "type" is "installer") and equal apart from the rest of their
// receipts and their proofs.
bool same_installer_target(const update_state::Committed& a, const update_state::Committed& b);

// Canonical base64 of a committed.json, parsed strictly under 96 MiB and
// read as a Committed record; the first failing step's text.
Result<update_state::Committed> decode_committed_base64(std::string_view text);

// The bytes as text when they are well-formed UTF-8.
std::optional<std::string> utf8_or_none(std::string_view bytes);

}  // namespace velmora::update_recovery
