#pragma once
// One element of a `files` inventory, for code that builds entries itself.

#include <cstdint>
#include <string>

#include "base/json/value.hpp"

namespace velmora::update_state {

struct FileEntry {
  std::string path;              // safe update path, components separated by "/"
  std::uint64_t size = 0;        // bytes of the file
  std::uint64_t objectSize = 0;  // bytes of the stored object carrying it
  std::string sha256;            // 64 lowercase hex digits
  std::string objectSha256;      // 64 lowercase hex digits
};

// The entry as the JSON object an inventory holds.
base::JsonValue file_entry_json(const FileEntry& entry);

}  // namespace velmora::update_state
