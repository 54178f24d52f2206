/*
 * Validates file inventories: each entry's path, sizes and digests are checked in order, while a
 * set of lower-cased paths catches duplicates and later file/folder conflicts and a running total
 * bounds the combined size. check_update_root_paths reuses that validation and then measures each
 * path once it is joined onto an installation root. sort_entries_by_path orders entries bytewise
 * by their path.
 */
#include "update_state/inventory/inventory.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string>

#include "base/json/accessors.hpp"
#include "base/text/unicode_text.hpp"
#include "update_state/inventory/path_safety.hpp"

namespace velmora::update_state {
namespace {

// A path that is also the folder of another path: both lower-cased, so a
// file "bin" and a file "BIN/tool.exe" cannot both exist on Windows.
bool has_file_directory_conflict(const std::set<std::string>& lowered) {
  for (const std::string& path : lowered) {
    // Walks the slashes from the right, so "a/b/c" tests "a/b" and then "a"; stopping at slash > 0
    // keeps rfind from being called with position -1.
    for (std::size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0;
         slash = path.rfind('/', slash - 1)) {
      if (lowered.contains(path.substr(0, slash))) return true;
    }
  }
  return false;
}

// Fields are checked in a fixed order, and the first failing one decides the error text.
Result<void> check_entry(const base::JsonValue& entry, std::set<std::string>& lowered, std::uint64_t& total) {
  const std::string_view path = TRY(base::require_string_field(entry, "path"));
  TRY(safe_update_path(path));
  std::optional<std::string> lower = base::unicode_lower(path);
  if (!lower) return fail("Unsafe update path");
  // The set holds lower-cased paths, so "Bin/x" and "bin/X" collide here as the same entry.
  if (!lowered.insert(std::move(*lower)).second) return fail("Duplicate update path");

  const std::uint64_t size = TRY(base::require_u64_field(entry, "size", kMaxUpdateFileSize, true));
  // The total is tested after every addition: the entry that first pushes it past 4 GiB fails,
  // while exactly 4 GiB passes.
  total += size;
  if (total > kMaxInventoryTotalSize) return fail("Total size limit");
  TRY(base::require_u64_field(entry, "objectSize", kMaxUpdateFileSize, false));
  const std::string_view sha256 = TRY(base::require_string_field(entry, "sha256"));
  TRY(base::require_sha256_hex(sha256));
  const std::string_view object_sha256 = TRY(base::require_string_field(entry, "objectSha256"));
  TRY(base::require_sha256_hex(object_sha256));
  return ok();
}

}  // namespace

Result<std::span<const base::JsonValue>> validate_file_inventory(const base::JsonValue& files, std::size_t max) {
  // A value that is not a list is refused with the same text as an empty or oversized one.
  if (!files.is_list()) return fail("File count limit");
  const base::JsonList& entries = files.as_list();
  if (entries.empty() || entries.size() > max) return fail("File count limit");

  std::set<std::string> lowered;
  std::uint64_t total = 0;  // at most 20,000 x 512 MiB: no overflow
  // Every entry is checked before the conflict test, which needs the complete set of paths.
  for (const base::JsonValue& entry : entries) TRY(check_entry(entry, lowered, total));
  if (has_file_directory_conflict(lowered)) return fail("File/directory conflict");
  return std::span<const base::JsonValue>(entries);
}

Result<std::span<const base::JsonValue>> validate_file_inventory(const base::JsonValue* files, std::size_t max) {
  if (files == nullptr) return fail("File count limit");
  return validate_file_inventory(*files, max);
}

Result<void> check_update_root_paths(const std::filesystem::path& root, const base::JsonValue& files) {
  const std::span<const base::JsonValue> entries = TRY(validate_file_inventory(files, kMaxApplicationFiles));
  // The root's share of the length is the same for every entry.
  const std::string& root_text = root.native();
  const bool root_is_unicode = base::is_valid_utf8(root_text);
  for (const base::JsonValue& entry : entries) {
    const std::string_view path = TRY(base::require_string_field(entry, "path"));
    const std::filesystem::path joined = root / TRY(safe_update_path(path));
    // Validation guarantees at least one entry, so a non-Unicode root is always refused on the
    // first pass of this loop.
    if (!root_is_unicode) return fail("Non-Unicode update path");
    // Example: a root of 200 UTF-16 units, one separator and a 58-unit path give 259 and pass; a
    // 59-unit path fails.
    if (base::utf16_length(joined.native()) > kMaxRootedPathUnits)
      return fail("Unsupported MAX_PATH update root: " + root.string());
  }
  return ok();
}

void sort_entries_by_path(base::JsonList& entries) {
  // Entries with no "path" or a non-string one get no key.
  auto key = [](const base::JsonValue& entry) -> std::optional<std::string_view> {
    const base::JsonValue* path = entry.find("path");
    if (path == nullptr || !path->is_string()) return std::nullopt;
    return std::string_view(path->as_string());
  };
  // std::optional orders "no value" before every value; string_view compares
  // as unsigned bytes through char_traits<char>.
  std::stable_sort(entries.begin(), entries.end(),
                   [&](const base::JsonValue& a, const base::JsonValue& b) { return key(a) < key(b); });
}

}  // namespace velmora::update_state
