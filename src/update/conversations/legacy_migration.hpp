#pragma once
// What an installation that replaces a legacy release does with the saved
// conversations and skills of that release: it checks the conversation
// index, installs the legacy skill set from the installer's payload so
// conversations pinned to it keep their skills, and records in a receipt
// which conversations were unpinned at that moment.
//
// Each operation stops at its first failure and leaves earlier effects in
// place (packages already installed stay installed).

#include <filesystem>
#include <string_view>

#include "base/json/value.hpp"
#include "core/result.hpp"
#include "update/verification/verified_target.hpp"

namespace velmora::update {

// The staging slot of the skill store that legacy installs assemble in.
inline constexpr std::string_view kLegacyStagingSlot = "legacy-installer";

// Checks the form of <data>/conversations.json and prints
// "#3054: {n} preserved conversation records; unpinned history cannot resume"
// to stderr. No file: success, nothing printed. Texts: the state-file
// reader's, "Unsupported legacy conversations", "Invalid legacy
// conversations", "Invalid legacy conversation" (an element that is no
// object). Changes nothing.
Result<void> read_legacy_conversations(const std::filesystem::path& data_root);

// Installs the skill set of a legacy baseline (a parsed baseline document)
// from `source` (one folder per legacy skill id), after proving that the
// baseline's compact encoding is the one the target catalog's
// `legacyBaseline` descriptor names, that its skill set is one the target
// accepts, and that every skill folder holds exactly the published files.
// Texts, in check order: verify_descriptor's, the skills catalog's,
// "Missing compatibility", "Incompatible legacy seed", "Embedded legacy seed
// is required for migration and repair", the inventory's, remove_tree's,
// install_skill_packages'.
Result<void> install_legacy_seed_skills(const std::filesystem::path& data_root, const VerifiedTarget& target,
                                        const base::JsonValue& baseline, const std::filesystem::path* source);

// Writes <data>/legacy-skill-migration.json (atomic, replacing an older
// receipt) from the conversations.json bytes as read now; no conversations
// file: success, nothing written. Texts: the reader's and the strict JSON
// parser's, "Unsupported legacy conversations", "Invalid legacy
// conversations", "Missing string: id", "Duplicate legacy conversation",
// "second time provided was later than self", the state-file writer's.
Result<void> write_legacy_skill_migration(const std::filesystem::path& data_root, std::string_view skill_set_id,
                                          std::string_view baseline_sha256);

}  // namespace velmora::update
