#pragma once
// Atomic replacement of state files: the new content goes to a new temporary
// file beside the target, is written and flushed, renamed over the target,
// and the directory is flushed, so after a crash the target holds either the
// old or the new content, never a mix. Links are refused on the path and
// every existing ancestor is held open while the write runs.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "core/result.hpp"

namespace velmora::update_state {

// The state writer for a document that is already encoded (compact JSON of a
// value or record); record writers encode and call it. Documents longer than
// kStateFileLimit (96 MiB) fail with "State size limit" before anything is
// created; one of exactly that length is written. The temporary file is "{stem}.{pid}-{nanos}.tmp".
// Errors: reparse refusals, "No metadata parent", "No metadata name",
// "State size limit", "second time provided was later than self", the
// system's error text, "Metadata replace failed: {target}: {error}".
// A failed write removes its own temporary file; the target keeps its old
// content unless the rename happened.
Result<void> write_state_file(const std::filesystem::path& target, std::string_view encoded);

// The state writer for a JSON value, written compactly.
Result<void> write_state_value(const std::filesystem::path& target, const base::JsonValue& value);

// The same for raw bytes of any size ("No file parent" when the path has
// none; the temporary file is "{stem}.{pid}-{nanos}.updating").
Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view bytes);

// Moves the file `temp` over `target` (replacing it) and flushes the file
// and the directories, on their canonical paths. Failure:
// "Metadata replace failed: {target}: {error}".
Result<void> replace_file(const std::filesystem::path& temp, const std::filesystem::path& target);

// The canonical form of the path's parent (which must exist and be reached
// without links) joined with the path's file name.
Result<std::filesystem::path> canonical_sibling_path(const std::filesystem::path& path);

// The temporary name for `file_name`: the extension (after the last dot that
// is not the first character) replaced by "{pid}-{nanos}.{ending}".
std::string temporary_file_name(std::string_view file_name, std::uint64_t pid, std::uint64_t nanos,
                                std::string_view ending);

}  // namespace velmora::update_state
