/*
 * Runs a single checked copy through the folder-aware copier with its own folder state, and builds
 * FileEntry objects for bytes whose size and SHA-256 are already known.
 */
#include "update_recovery/copy/verified_copy.hpp"

#include <vector>

#include "base/encoding/sha256.hpp"
#include "update_recovery/copy/copy_folders.hpp"
#include "update_state/files/file_digest.hpp"
#include "update_state/inventory/file_entry.hpp"
#include "update_state/inventory/parallel_checks.hpp"

namespace velmora::update_recovery {
Result<void> copy_verified_file(const std::filesystem::path& source, const std::filesystem::path& destination,
                                const JsonValue& entry) {
  // A fresh CopyFolders per call, so nothing is shared between separate copies.
  CopyFolders folders(CopyFlush::this_file);
  std::vector<char> buffer(update_state::kCheckBlock);
  return copy_verified_file_in(folders, source, destination, entry, buffer);
}

JsonValue file_entry_for_bytes(std::string_view path, std::string_view bytes) {
  // For example, 3 bytes give size 3 and objectSize 3, while empty bytes give size 0 and
  // objectSize 1.
  return file_entry_for_digest(path, update_state::StreamDigest{bytes.size(), base::sha256_hex(bytes)});
}

JsonValue file_entry_for_digest(std::string_view path, const update_state::StreamDigest& digest) {
  update_state::FileEntry entry;
  entry.path = std::string(path);
  entry.size = digest.size;
  // The stored object is the bytes themselves; an inventory requires a
  // stored object of at least one byte.
  entry.objectSize = digest.size == 0 ? 1 : digest.size;
  entry.sha256 = digest.sha256;
  // The stored object is the bytes themselves, so its digest equals the content digest.
  entry.objectSha256 = entry.sha256;
  return update_state::file_entry_json(entry);
}

}  // namespace velmora::update_recovery
