#pragma once
// Walks that compare a directory tree with a signed file inventory and
// decide, entry by entry, whether what lies there may lie there: the signed
// files and, beside signed ".py" sources below "python/", the bytecode caches
// the bundled CPython 3.12 writes. Anything else stops the walk. The walks
// only read.
//
// Relative paths are the entries' paths below the walk's root, joined with
// "/". A backslash is an ordinary character of a name on this host, not a
// separator, so a name holding one is never taken for a signed path.

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "core/result.hpp"

namespace velmora::update_recovery {

using base::JsonList;
using base::JsonObject;
using base::JsonValue;

// Each accepted inventory entry by its "path" text, ordered bytewise; the
// entries point into the inventory, which must outlive the map.
using SignedMap = std::map<std::string, const JsonValue*, std::less<>>;

// The map of entries that validate_file_inventory has accepted.
SignedMap signed_map_of(std::span<const JsonValue> entries);

// The text before and after the last "/__pycache__/"; nothing without one.
std::optional<std::pair<std::string_view, std::string_view>> split_at_pycache(std::string_view text);

// Walks `dir` (the caller passes the root itself) below `root`. `seen` gets
// the lower-case form of every relative path met, `verified` the signed files
// found intact, `cache` the accepted cache folders and files in the order
// met. A signed file with other bytes ends the walk with its verification
// text; a signed file that is missing is simply not in `verified`.
Result<void> walk_recovery_tree(const std::filesystem::path& root, const std::filesystem::path& dir,
                                const SignedMap& signed_files, std::set<std::string>& seen,
                                std::set<std::string>& verified, std::vector<std::string>& cache);

// The legacy form: `found` gets the signed files found intact and the
// accepted cache files.
Result<void> walk_legacy_tree(const std::filesystem::path& root, const std::filesystem::path& dir,
                              const SignedMap& signed_files, std::set<std::string>& found);

// The tree at `root` holds every file of the legacy inventory `files`,
// intact, and nothing else but accepted caches ("Incomplete legacy
// inventory" when a file is missing).
Result<void> check_legacy_inventory(const std::filesystem::path& root, const JsonValue& files);

}  // namespace velmora::update_recovery
