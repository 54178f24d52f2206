#pragma once
// A descriptor pins one document by its size and SHA-256: {"sha256":…,"size":…}.
// Signed catalogs name the application descriptor, skills catalogs and legacy
// baselines this way.

#include <string_view>

#include "base/json/value.hpp"
#include "core/result.hpp"

namespace velmora::update {

// Largest document a descriptor may pin (8 MiB).
inline constexpr std::uint64_t kMaxDescribedSize = 8'388'608;

// Checks `bytes` against `descriptor` (nullptr counts as an absent, empty
// descriptor) and gives them parsed as strict JSON under 8 MiB. Texts, in
// check order: "Invalid number: size", "Descriptor size/hash mismatch",
// "Missing string: sha256", "Invalid SHA256", "Descriptor size/hash mismatch",
// the strict JSON reader's text.
Result<base::JsonValue> verify_descriptor(std::string_view bytes, const base::JsonValue* descriptor);

}  // namespace velmora::update
