#pragma once
// Room for an installation before its first write: what the transaction
// will copy into the installation's volume and into the data directory's
// volume, and whether each volume has that many bytes free for this user.
// A full disk is found before any copy starts.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/json/value.hpp"
#include "core/result.hpp"

namespace velmora::update_recovery {

// The path itself or its nearest ancestor that is an existing folder (links
// followed); nothing when no ancestor is one.
std::optional<std::filesystem::path> nearest_existing_directory(const std::filesystem::path& path);

// What the file system says about a path, links followed.
struct PathMetadata {
  bool directory = false;
  std::uint64_t size = 0;  // bytes of a file; 0 for anything else
};

// Every failure counts as nothing.
std::optional<PathMetadata> metadata_or_none(const std::filesystem::path& path);

// The sum of the "size" members of an inventory (1 to 20,000 entries; its
// validation texts, "File count limit" for an empty or non-array value).
// "Recovery space overflow" past 2^64 - 1.
Result<std::uint64_t> sum_inventory_sizes(const base::JsonValue& files);

// `total` plus the sizes of the data-directory files of a skills catalog
// (its packages and its set file). "Recovery space overflow".
Result<std::uint64_t> sum_skill_data_sizes(const base::JsonValue& catalog, std::uint64_t total);

// The byte counts an installation's prepare adds up, each a sum of signed
// sizes (see prepare_recovery).
struct RecoverySpaceTerms {
  std::uint64_t app = 0;        // the target's application files
  std::uint64_t old_app = 0;    // the proven old application files
  std::uint64_t old_seed = 0;   // the live update-seed
  std::uint64_t seed = 0;       // the setup program's seed folder
  std::uint64_t skills = 0;     // the data files of every skill set the payload carries
  std::uint64_t bootstrap = 0;  // the running executable
  std::uint64_t probe = 0;      // the length of the record's variable part
};

struct RecoverySpaceNeed {
  std::uint64_t install = 0;
  std::uint64_t data = 0;
};

// install = app + old app + old seed + 2 x seed + 2 x bootstrap
//           + 3 x (probe + 16 MiB); data = 2 x skills + 16 MiB.
// "Recovery metadata space overflow" for the probe's term, "Recovery space
// overflow" for every other overflow.
Result<RecoverySpaceNeed> recovery_space_need(const RecoverySpaceTerms& terms);

// Bytes free for this user on the volume of `root` (of its nearest existing
// folder, which must not be reached through a link) must be at least
// `need`: "Insufficient recovery space: need {need} bytes, available
// {available}", "No existing recovery volume", reparse and system texts.
Result<void> ensure_recovery_space(const std::filesystem::path& root, std::uint64_t need);

// Checks both needs: one check of the sum when the two roots' nearest
// existing folders lie on one volume, else the install root's volume first,
// then the data root's. Also "No install volume", "No data volume".
Result<void> ensure_recovery_volumes(const std::filesystem::path& install_root, const std::filesystem::path& data_root,
                                     const RecoverySpaceNeed& need);

}  // namespace velmora::update_recovery
