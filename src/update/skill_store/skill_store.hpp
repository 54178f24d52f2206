#pragma once
// The skill store in the data directory (folder "skill-store"):
//   packages/<id>/<revision>/   one installed package, content-addressed
//   staging/<slot>/<id>/        a package being assembled before it moves in
//   quarantine/<slot>/<id>/     a damaged package moved aside during an install
//   sets/<skillSetId>.json      the catalog of one installed set, never rewritten
//   active.json                 the set in use
// Operations stop at their first failure and undo nothing: what was already
// moved stays moved, and a later install finishes or refuses the rest.

#include <filesystem>
#include <string_view>

#include "base/json/value.hpp"
#include "core/result.hpp"
#include "update_state/records/committed.hpp"

namespace velmora::update {

std::filesystem::path skill_package_path(const std::filesystem::path& data_root, std::string_view id,
                                         std::string_view revision);
std::filesystem::path skill_staging_path(const std::filesystem::path& data_root, std::string_view slot,
                                         std::string_view id);
std::filesystem::path skill_quarantine_path(const std::filesystem::path& data_root, std::string_view slot,
                                            std::string_view id);
std::filesystem::path skill_set_file_path(const std::filesystem::path& data_root, std::string_view skill_set_id);
std::filesystem::path active_skill_set_path(const std::filesystem::path& data_root);

// Validates the catalog, then requires every package, in catalog order, to
// hold exactly its skill's files; the first error is returned as it is.
Result<void> verify_skill_packages(const std::filesystem::path& data_root, const base::JsonValue& catalog);

// Makes every package of the catalog present and intact, then records the
// set file. A package that already verifies is left alone; any other is
// assembled in staging/<slot>/<id> (copied from <source>/<id> when a source
// folder is given, else as already staged there), verified, a damaged
// package moved to quarantine/<slot>/<id>, and the staged copy renamed into
// place and verified again. An existing set file must name the same set
// ("Corrupt immutable set"). Further texts: "Seed staging already exists",
// "No parent", "Skill quarantine exists", "No quarantine parent",
// "No package parent", and those of the catalog, inventory and file layers.
Result<void> install_skill_packages(const std::filesystem::path& data_root, const base::JsonValue& catalog,
                                    std::string_view slot, const std::filesystem::path* source);

// The active-set record {"appReleaseId","schema":1,"skillSetId","txId"} of a
// committed state; txId is the receipt's member of that name, null when the
// receipt is no object or has none.
base::JsonValue active_skill_set_value(const update_state::Committed& committed);

// Writes that record to skill-store/active.json (atomic replace; the folder
// is created when missing).
Result<void> write_active_skill_set(const std::filesystem::path& data_root, const update_state::Committed& committed);

}  // namespace velmora::update
