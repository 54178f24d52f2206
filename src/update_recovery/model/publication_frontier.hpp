#pragma once
// The publications of a recovery intent must together carry whole files of
// the signed skill sets and nothing else: every path inside the skill store
// (never its active.json), no path twice, none inside another, and each one
// carrying exactly the signed files below it.

#include <map>
#include <span>
#include <string>

#include "base/json/value.hpp"
#include "core/result.hpp"
#include "update_state/records/recovery_records.hpp"

namespace velmora::update_recovery {

// Data-root relative path -> the signed FileEntry at that path.
using SignedFileMap = std::map<std::string, base::JsonValue, std::less<>>;

// The data-directory files of every catalog; a path met again keeps its
// first entry.
Result<SignedFileMap> signed_file_map(std::span<const base::JsonValue> catalogs);

// The same map for a publication: a set file met again keeps its first
// entry (a set named by two catalogs is staged once), any other path met
// again must carry the same size and sha256 ("Conflicting immutable staged
// files"); "Missing string: path" for an entry without a text path.
Result<SignedFileMap> immutable_signed_file_map(std::span<const base::JsonValue> catalogs);

// Texts, per publication in list order: safe path texts, "Invalid
// publication frontier", inventory texts, "Publication frontier is not a
// complete signed subset", "Invalid publication file path", "Publication is
// outside signed skill sets", "Publication content is not signed",
// "Overlapping publication frontier".
Result<void> check_publication_frontier(std::span<const update_state::Publication> publications,
                                        const SignedFileMap& signed_files);

}  // namespace velmora::update_recovery
