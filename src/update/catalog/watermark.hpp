#pragma once
// The replay watermark: .updates/highest.json holds the sequence and digest
// of the highest signed catalog the installation has accepted, and no older
// catalog, nor another catalog of the same sequence, is accepted after it.

#include <filesystem>
#include <string_view>

#include "base/json/value.hpp"
#include "core/result.hpp"

namespace velmora::update {

// Checks `catalog` (a verified payload; only its sequence is read) with its
// `digest` against the watermark of `install_root`. Writes nothing. Texts:
// "Missing accepted-sequence watermark" (no highest.json beside a
// committed.json), the state-file reader's text, "Invalid number: sequence",
// "Missing string: digest", "Invalid SHA256", "Replayed signed catalog".
Result<void> check_replay_watermark(const std::filesystem::path& install_root, const base::JsonValue& catalog,
                                    std::string_view digest);

// check_replay_watermark, then highest.json rewritten atomically as
// {"digest":…,"sequence":…} for this catalog.
Result<void> accept_catalog_sequence(const std::filesystem::path& install_root, const base::JsonValue& catalog,
                                     std::string_view digest);

}  // namespace velmora::update
