/*
 * Builds the data-directory paths of the conversation index and of the migration receipt, and
 * decides whether an index version is one the updater reads.
 */
#include "update/conversations/index.hpp"
#include "update_state/files/layout.hpp"

#include <system_error>

namespace velmora::update {

namespace fs = std::filesystem;
namespace layout = update_state::layout;
using base::JsonValue;

fs::path conversations_index_path(const fs::path& data_root) { return data_root / layout::kConversationsFile; }

fs::path legacy_skill_migration_path(const fs::path& data_root) {
  return data_root / layout::kLegacyMigrationReceiptFile;
}

bool supported_index_version(const JsonValue& index) {
  const JsonValue* version = index.find("version");
  // A missing or non-integer member gives false rather than an error.
  return version != nullptr && version->is_u64() && (version->as_u64() == 1 || version->as_u64() == 2);
}

}  // namespace velmora::update
