#include "update_state/inventory/file_entry.hpp"

namespace velmora::update_state {

JsonValue file_entry_json(const FileEntry& entry) {
  JsonObject object;
  object["path"] = JsonValue(entry.path);
  object["size"] = JsonValue(entry.size);
  object["objectSize"] = JsonValue(entry.objectSize);
  object["sha256"] = JsonValue(entry.sha256);
  object["objectSha256"] = JsonValue(entry.objectSha256);
  return JsonValue(std::move(object));
}

}  // namespace velmora::update_state
