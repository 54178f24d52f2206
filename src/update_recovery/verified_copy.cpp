/*
 * Copies one file listed in an update inventory, proves the copy against the entry's size and
 * SHA-256, and builds inventory entries for bytes held in memory. The parent folders of the source
 * and destination stay pinned for the whole copy, and both paths are rejected if they pass through
 * a reparse point. Each block is hashed as it is written, so one read produces both the copy and
 * its digest.
 */
#include "update_recovery/verified_copy.hpp"

#include <memory>
#include <span>
#include <vector>

#include "platform/files.hpp"
#include "update_recovery/hashed_read.hpp"
#include "update_recovery/identity.hpp"
#include "update_state/files/path_parts.hpp"
#include "update_state/files/pinned_directories.hpp"
#include "update_state/files/reparse.hpp"
#include "update_state/inventory/file_entry.hpp"
#include "update_state/inventory/inventory.hpp"
#include "update_state/json/accessors.hpp"
#include "update_state/json/sha256.hpp"

namespace velmora::update_recovery {
Result<void> copy_verified_file(const std::filesystem::path& source, const std::filesystem::path& destination,
                                const JsonValue& entry) {
  const auto source_pins = TRY(update_state::pin_parent_directories(source));
  TRY(update_state::reject_reparse_path(source));
  const platform::UniqueFd input =
      TRY(open_file_to_hash(source, "Reparse recovery source", "Recovery source is not a regular file"));
  // The source's current size must equal the entry's size before the destination is touched.
  const std::uint64_t size =
      TRY(update_state::require_u64_field(entry, "size", update_state::kMaxUpdateFileSize, true));
  auto info = platform::entry_info(input);
  if (!info) return fail(io_error_text(info.error()));
  if (info->size != size)
    return fail("Update size mismatch: " + platform::display_path(source) + " (expected " + std::to_string(size) +
                " bytes, found " + std::to_string(info->size) + ")");

  const auto existing_pins = TRY(update_state::pin_parent_directories(destination));
  TRY(update_state::reject_reparse_path(destination));
  const auto parent = update_state::parent_of(destination);
  const auto name = update_state::file_name_of(destination);
  if (!parent || !name) return fail("No recovery destination parent");
  // Missing destination folders are created here, so the destination is pinned and checked for
  // reparse points again afterwards to cover the folders just made.
  auto folder = platform::open_or_create_directories(*parent);
  if (!folder) return fail(update_state::file_error_text(*parent, folder.error()));
  const auto destination_pins = TRY(update_state::pin_parent_directories(destination));
  TRY(update_state::reject_reparse_path(destination));
  auto output = platform::create_new_file_at(*folder, *name);
  if (!output) return fail(io_error_text(output.error()));

  // Each block read from the source is written straight to the output while it is hashed.
  const HashedRead copied =
      TRY(read_hashed(input, size, "Recovery source grew", [&](std::string_view block) -> Result<void> {
        if (auto written = platform::write_file_bytes(*output, block); !written)
          return fail(io_error_text(written.error()));
        return ok();
      }));
  const std::string_view expected = TRY(update_state::require_string_field(entry, "sha256"));
  // Both the byte total and the digest must match, so a source that shrank or changed content
  // fails here.
  if (copied.total != size || copied.digest != expected)
    return fail("Update hash mismatch: " + platform::display_path(source));
  // The output is flushed only after verification has passed.
  if (auto flushed = platform::sync(*output); !flushed) return fail(io_error_text(flushed.error()));
  return ok();
}

// The entry describes the bytes as both file and stored object, so the object hash equals the file
// hash. Empty bytes get size 0 but objectSize 1.
JsonValue file_entry_for_bytes(std::string_view path, std::string_view bytes) {
  update_state::FileEntry entry;
  entry.path = std::string(path);
  entry.size = bytes.size();
  // The stored object is the bytes themselves; an inventory requires a
  // stored object of at least one byte.
  entry.objectSize = bytes.empty() ? 1 : bytes.size();
  entry.sha256 = update_state::sha256_hex(bytes);
  entry.objectSha256 = entry.sha256;
  return update_state::file_entry_json(entry);
}

}  // namespace velmora::update_recovery
