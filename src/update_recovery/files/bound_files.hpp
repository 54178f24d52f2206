#pragma once
// Reads, writes, creations, removals and moves below bound roots. Each
// operation re-checks the root, works through the held parent folder, and
// never replaces an existing entry unless asked to.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "update_recovery/files/bound_root.hpp"

namespace velmora::update_recovery {

// The byte limit every caller passes to read_bound_metadata (96 MiB).
inline constexpr std::uint64_t kBoundMetadataLimit = 100'663'296;

// The bytes of the regular file at `relative`; nothing when the file or its
// parent folder is absent. Errors: "Reparse bound metadata", "Bound metadata
// is not a regular file" (a folder, FIFO, socket or device), "Bound metadata
// size limit" (more than `limit` bytes), reparse refusals, system texts.
Result<std::optional<std::string>> read_bound_metadata(BoundRoot& root, std::string_view relative, std::uint64_t limit);

// Writes `bytes` to `relative`, whose parent folder must exist ("Bound
// parent is absent"). With `replace` the file is replaced atomically;
// without it a new temporary file "{stem}.{pid}-{nanos}.new" is written and
// flushed beside the target and then moved onto it, which fails with
// "Recovery destination is occupied" when anything lies there (the
// temporary file then stays).
Result<void> write_bound_file(BoundRoot& root, std::string_view relative, std::string_view bytes, bool replace);

// Creates the one folder `relative` (its parent must exist) unless something
// exists there already, and holds it as a bound parent; what lies there must
// be a folder ("Bound parent is not a directory").
Result<void> create_bound_directory(BoundRoot& root, std::string_view relative);

// Creates the one folder `name` in the existing folder `parent`, durably;
// anything already there (or an absent parent) gives the system's text.
Result<void> create_single_directory(const std::filesystem::path& parent, std::string_view name);

// Deletes the file (or link itself) at `relative`; a folder or an absent
// entry gives the system's text.
Result<void> remove_bound_entry(BoundRoot& root, std::string_view relative);

// Moves `source_relative` below `source` to `destination_relative` below
// `destination` (the two may be the same root). Each expected identity is
// checked when given: "Recovery source parent identity changed", "Recovery
// publication parent identity changed", "Recovery source identity changed".
Result<void> move_bound_entry(BoundRoot& source, std::string_view source_relative, BoundRoot& destination,
                              std::string_view destination_relative, const std::optional<std::string>& source_identity,
                              const std::optional<std::string>& source_parent_identity,
                              const std::optional<std::string>& destination_parent_identity);

// Renames the file or folder `source` to `destination` without ever
// replacing anything: "Recovery destination is occupied" when something
// (even a dangling link) lies there. The destination's parent must exist.
// Errors also: "Reparse move source", "Recovery source identity changed",
// reparse refusals, system texts. Nothing changes unless the rename happened.
// An object put under the source name after it was checked and renamed in
// its place is moved back to the source name: "Recovery moved entry is not
// the checked one".
Result<void> move_recovery_entry(const std::filesystem::path& source, const std::filesystem::path& destination,
                                 const std::optional<std::string>& expected_identity);

}  // namespace velmora::update_recovery
