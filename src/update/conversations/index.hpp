#pragma once
// The backend's conversation index (<data>/conversations.json) as every
// reader here sees it: where it lives and which
// of its versions the updater understands.

#include <filesystem>

#include "base/json/value.hpp"

namespace velmora::update {

std::filesystem::path conversations_index_path(const std::filesystem::path& data_root);

// <data>/legacy-skill-migration.json.
std::filesystem::path legacy_skill_migration_path(const std::filesystem::path& data_root);

// Whether the index's `version` member is the plain integer 1 or 2 (1.0 and
// "1" are not).
bool supported_index_version(const base::JsonValue& index);

}  // namespace velmora::update
