/*
 * Converts a FileEntry into the JSON object an inventory holds, with the five fields stored under
 * the member names that validate_file_inventory later reads.
 */
#include "update_state/inventory/file_entry.hpp"

namespace velmora::update_state {

base::JsonValue file_entry_json(const FileEntry& entry) {
  base::JsonObject object;
  object["path"] = base::JsonValue(entry.path);
  object["size"] = base::JsonValue(entry.size);
  object["objectSize"] = base::JsonValue(entry.objectSize);
  object["sha256"] = base::JsonValue(entry.sha256);
  object["objectSha256"] = base::JsonValue(entry.objectSha256);
  return base::JsonValue(std::move(object));
}

}  // namespace velmora::update_state
