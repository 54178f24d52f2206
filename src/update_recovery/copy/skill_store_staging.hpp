#pragma once
// Skill stores built and checked by the installer: the data-directory files
// a skills catalog occupies, a store staged from a trusted source tree,
// checks of the sets a profile already holds, and the check that a
// published folder or file is still the one published.
//
// Layout below a store folder: packages/<id>/<revision>/<file path> and
// sets/<skillSetId>.json (the compact catalog). Packages and set files are
// never changed once present.

#include <filesystem>
#include <string_view>

#include "base/json/value.hpp"
#include "core/result.hpp"
#include "update_state/records/recovery_records.hpp"

namespace velmora::update_recovery {

// The catalog's files as data-directory FileEntry objects: every skill file
// at "skill-store/packages/<id>/<revision>/<path>" (the signed entry with
// its path replaced), then the set file "skill-store/sets/<id>.json".
Result<base::JsonList> skill_set_data_files(const base::JsonValue& catalog);

// Fills `store` with every package of the catalog, copied from
// <source>/<id> (or <source>/<id>/<revision> with `revision_folders`) after
// the source folder proved to hold only the signed files and accepted
// caches, and writes the set file when it is absent. Present packages are
// verified, never copied over; a present set file must name the same set
// ("Conflicting staged skill set"). What was written stays on failure.
Result<void> stage_skill_store(const std::filesystem::path& store, const base::JsonValue& catalog,
                               const std::filesystem::path& source, bool revision_folders);

// A set the profile's conversations need: its set file and every package
// must be present and intact ("Saved skill set identity mismatch").
Result<void> verify_saved_skill_set(const std::filesystem::path& data_root, std::string_view skill_set_id);

// A set the installer will publish: whatever of it the profile already
// holds must be intact ("Immutable set conflict" for another set's file).
Result<void> verify_present_skill_set(const std::filesystem::path& data_root, const base::JsonValue& catalog);

// The entry at `path` is the published object ("Published immutable root
// changed identity") and holds what was published.
Result<void> verify_published_root(const std::filesystem::path& path, const update_state::Publication& publication);

}  // namespace velmora::update_recovery
