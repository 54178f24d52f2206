#pragma once
// One-file copies that trust nothing: the source must be a regular file of
// exactly the signed size whose bytes hash to the signed SHA-256 while they
// are copied, and the destination must be new. Also the inventory entry for
// bytes held in memory.

#include <filesystem>
#include <string_view>

#include "base/encoding/sha256.hpp"
#include "base/json/value.hpp"
#include "core/result.hpp"
#include "update_state/files/file_digest.hpp"

namespace velmora::update_recovery {

using base::JsonList;
using base::JsonObject;
using base::JsonValue;

// Copies `source` to the new file `destination` (its missing parent folders
// are created), checking the source against the FileEntry object `entry`
// ("size", "sha256"). The copy is flushed to the disk before it counts.
// Errors: "Reparse recovery source", "Recovery source is not a regular file",
// "Invalid number: size", "Update size mismatch: {path} (expected {n} bytes,
// found {m})", "No recovery destination parent", "Recovery source grew",
// "Missing string: sha256", "Update hash mismatch: {path}" ({path} the
// source), reparse refusals and system texts (an existing destination gives
// the system's text and is left untouched). A partial destination stays.
Result<void> copy_verified_file(const std::filesystem::path& source, const std::filesystem::path& destination,
                                const JsonValue& entry);

// The FileEntry of `bytes` stored as themselves under the path text `path`:
// "path", "size", "sha256", and "objectSize" (the size, but 1 for no bytes)
// and "objectSha256" (the same digest).
JsonValue file_entry_for_bytes(std::string_view path, std::string_view bytes);

// The same FileEntry for bytes that were hashed as they streamed by, given
// their count and digest (a file too large to hold).
JsonValue file_entry_for_digest(std::string_view path, const update_state::StreamDigest& digest);

}  // namespace velmora::update_recovery
