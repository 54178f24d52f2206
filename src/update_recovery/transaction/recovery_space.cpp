/*
 * Works out, before any copy starts, how many bytes an installation transaction needs on the
 * install volume and on the data volume, and fails early when a volume lacks them. The two sum
 * helpers total inventory and skill-catalog sizes for RecoverySpaceTerms. recovery_space_need
 * turns those terms into a RecoverySpaceNeed, which ensure_recovery_volumes checks against the
 * free space of each root's nearest existing folder. Every addition goes through the
 * overflow-checked add, so an oversized total becomes an error instead of a wrapped, too-small
 * need.
 */
#include "update_recovery/transaction/recovery_space.hpp"

#include <string>
#include <system_error>

#include "base/json/accessors.hpp"
#include "platform/files/files.hpp"
#include "platform/files/resolved_path.hpp"
#include "update_recovery/copy/skill_store_staging.hpp"
#include "update_recovery/files/identity.hpp"
#include "update_state/files/reparse.hpp"
#include "update_state/inventory/inventory.hpp"

namespace velmora::update_recovery {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMetadataReserve = 16'777'216;  // 16 MiB per written record

// Unsigned addition that reports wraparound: 2^64 - 1 plus 1 fails with the overflow text instead
// of yielding 0, which would understate the need.
Result<std::uint64_t> add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return fail("Recovery space overflow");
  return sum;
}

Result<std::uint64_t> twice(std::uint64_t a) { return add(a, a); }

// The volume part of an identity: the text before its first ':'.
std::string volume_of(const std::string& identity) { return identity.substr(0, identity.find(':')); }

// Resolves a root that may not exist yet to its nearest existing folder and keeps only that
// folder's volume part; `missing` is the error text when no ancestor exists.
Result<std::string> volume_identity(const fs::path& root, const char* missing) {
  const std::optional<fs::path> nearest = nearest_existing_directory(root);
  if (!nearest) return fail(missing);
  return volume_of(TRY(recovery_identity(*nearest)));
}

}  // namespace

// Walks up one parent at a time: for /a/b/c where only /a exists, it tests /a/b/c and /a/b, then
// returns /a.
std::optional<fs::path> nearest_existing_directory(const fs::path& path) {
  for (fs::path current = path;; current = current.parent_path()) {
    if (platform::directory_exists(current)) return current;
    // Stops at a root (its own parent) or at the empty path a relative path ends in, so the loop
    // always terminates.
    if (current.empty() || current.parent_path() == current) return std::nullopt;
  }
}

std::optional<PathMetadata> metadata_or_none(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  // A status error and a missing path both count as absent.
  if (error || !fs::exists(status)) return std::nullopt;
  PathMetadata metadata{fs::is_directory(status), 0};
  // Only regular files get a size, so folders and other kinds keep 0; a failed size query also
  // counts as absent.
  if (fs::is_regular_file(status)) {
    metadata.size = fs::file_size(path, error);
    if (error) return std::nullopt;
  }
  return metadata;
}

// Validation caps the entry count before any size is read, and each size is bounded by
// kMaxUpdateFileSize.
Result<std::uint64_t> sum_inventory_sizes(const base::JsonValue& files) {
  const auto entries = TRY(update_state::validate_file_inventory(files, update_state::kMaxApplicationFiles));
  std::uint64_t sum = 0;
  for (const base::JsonValue& entry : entries) {
    const std::uint64_t size = TRY(base::require_u64_field(entry, "size", update_state::kMaxUpdateFileSize, true));
    sum = TRY(add(sum, size));
  }
  return sum;
}

Result<std::uint64_t> sum_skill_data_sizes(const base::JsonValue& catalog, std::uint64_t total) {
  for (const base::JsonValue& entry : TRY(skill_set_data_files(catalog))) {
    const std::uint64_t size = TRY(base::require_u64_field(entry, "size", update_state::kMaxUpdateFileSize, true));
    total = TRY(add(total, size));
  }
  return total;
}

// Worked example: probe 1000 gives metadata (1000 + 16,777,216) x 3 = 50,334,648, and skills 10
// gives data 2 x 10 + 16,777,216 = 16,777,236.
Result<RecoverySpaceNeed> recovery_space_need(const RecoverySpaceTerms& terms) {
  std::uint64_t metadata = 0;
  // Both steps write into `metadata`, first the sum and then that sum times three; either overflow
  // short-circuits to the metadata error text.
  if (__builtin_add_overflow(terms.probe, kMetadataReserve, &metadata) ||
      __builtin_mul_overflow(metadata, std::uint64_t{3}, &metadata))
    return fail("Recovery metadata space overflow");
  // Seed and bootstrap are each counted twice, as skills are below, and every doubling is checked
  // for overflow.
  const std::uint64_t seed = TRY(twice(terms.seed));
  const std::uint64_t bootstrap = TRY(twice(terms.bootstrap));
  std::uint64_t install = TRY(add(terms.app, terms.old_app));
  install = TRY(add(install, terms.old_seed));
  install = TRY(add(install, seed));
  install = TRY(add(install, bootstrap));
  install = TRY(add(install, metadata));
  const std::uint64_t skills = TRY(twice(terms.skills));
  const std::uint64_t data = TRY(add(skills, kMetadataReserve));
  return RecoverySpaceNeed{install, data};
}

Result<void> ensure_recovery_space(const fs::path& root, std::uint64_t need) {
  const std::optional<fs::path> nearest = nearest_existing_directory(root);
  if (!nearest) return fail("No existing recovery volume");
  // The nearest folder is checked for reparse points before it is opened, and free space is then
  // read through the opened handle, not by path.
  TRY(update_state::reject_reparse_path(*nearest));
  auto folder = platform::open_directory(*nearest);
  if (!folder) return fail(io_error_text(folder.error()));
  auto available = platform::free_space(*folder);
  if (!available) return fail(io_error_text(available.error()));
  // An exact fit, where available equals need, passes.
  if (*available < need)
    return fail("Insufficient recovery space: need " + std::to_string(need) + " bytes, available " +
                std::to_string(*available));
  return ok();
}

Result<void> ensure_recovery_volumes(const fs::path& install_root, const fs::path& data_root,
                                     const RecoverySpaceNeed& need) {
  const std::string install_volume = TRY(volume_identity(install_root, "No install volume"));
  const std::string data_volume = TRY(volume_identity(data_root, "No data volume"));
  // On one volume both needs compete for the same free bytes, so their sum is checked once; two
  // separate checks could each pass while the total does not fit.
  if (install_volume == data_volume) {
    const std::uint64_t both = TRY(add(need.install, need.data));
    return ensure_recovery_space(install_root, both);
  }
  // On different volumes the install check runs first, so its shortage is the one reported even
  // when the data volume also falls short.
  TRY(ensure_recovery_space(install_root, need.install));
  return ensure_recovery_space(data_root, need.data);
}

}  // namespace velmora::update_recovery
