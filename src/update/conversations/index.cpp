#include "update/conversations/index.hpp"

#include <system_error>

namespace velmora::update {

namespace fs = std::filesystem;
using update_state::JsonValue;

fs::path conversations_index_path(const fs::path& data_root) { return data_root / "conversations.json"; }

fs::path legacy_skill_migration_path(const fs::path& data_root) {
  return data_root / "legacy-skill-migration.json";
}

bool index_file_present(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  return !error && fs::exists(status);
}

bool supported_index_version(const JsonValue& index) {
  const JsonValue* version = index.find("version");
  return version != nullptr && version->is_u64() && (version->as_u64() == 1 || version->as_u64() == 2);
}

}  // namespace velmora::update
