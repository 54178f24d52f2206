/*
 * Takes the data-directory guards and the legacy profile lock that a helper run holds, and gives
 * them back in order. Each path is reduced to a key with ASCII letters lowered, so a directory
 * reached by the same text twice is guarded once. claim_helper_ownership claims the data root as
 * given and in canonical form; only when the data directory is not overridden does it also claim
 * the legacy folder, in up to three spellings. release_installer_helper consumes the ownership,
 * drops everything, and then writes released.ok.
 */
#include "installer_host/helper_ownership.hpp"

#include "base/text/path_text.hpp"
#include "installer_host/control_files.hpp"
#include "platform/files/files.hpp"
#include "platform/files/resolved_path.hpp"
#include "update/context/ownership_lock.hpp"
#include "update_state/files/layout.hpp"
#include "update_state/files/path_parts.hpp"

namespace velmora::installer_host {

namespace fs = std::filesystem;

namespace {

// Only A to Z are lowered, so spellings that differ only in ASCII case share one key, while other
// letters keep their case.
std::string claim_key(const fs::path& path) {
  std::string key = platform::display_path(path);
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return key;
}

Result<fs::path> canonical_of(const fs::path& path) {
  auto resolved = platform::canonical_path(path);
  if (!resolved) return fail(resolved.error().text());
  return *resolved;
}

}  // namespace

Result<void> claim_data_dir_ownership(std::set<std::string>& claimed, std::vector<backend::DataDirGuard>& guards,
                                      const fs::path& path) {
  std::string key = claim_key(path);
  // A key already in the set returns success without taking a second guard.
  if (claimed.contains(key)) return ok();
  claimed.insert(std::move(key));
  guards.push_back(TRY(backend::acquire_data_dir_guard(path)));
  return ok();
}

Result<LegacyClaims> claim_helper_ownership(HelperOwnership& ownership) {
  const fs::path data_root = ownership.context->dataRoot;
  TRY(claim_data_dir_ownership(ownership.claimed, ownership.guards, data_root));
  // Canonicalization needs an existing path, so a data root that does not exist yet is claimed
  // only by its given text.
  if (platform::path_exists(data_root)) {
    const fs::path canonical = TRY(canonical_of(data_root));
    TRY(claim_data_dir_ownership(ownership.claimed, ownership.guards, canonical));
  }

  const auto data_parent = update_state::parent_of(data_root);
  if (!data_parent) return fail("No data parent");
  LegacyClaims claims;
  claims.legacyDir = *data_parent / update_state::layout::kLegacyProfileFolder;
  // When the data directory is overridden, the legacy folder is neither locked nor guarded, and
  // legacyPresent stays false.
  claims.variableUnset = !backend::data_dir_overridden();
  if (!claims.variableUnset) return claims;

  claims.legacyPresent = platform::directory_exists(claims.legacyDir);
  ownership.legacyLock = TRY(update::lock_profile_dir(claims.legacyDir));
  TRY(claim_data_dir_ownership(ownership.claimed, ownership.guards, claims.legacyDir));
  if (platform::path_exists(claims.legacyDir)) {
    const fs::path legacy = TRY(canonical_of(claims.legacyDir));
    TRY(claim_data_dir_ownership(ownership.claimed, ownership.guards, legacy));
    // The canonical form and the form without the verbatim prefix are both claimed; when they give
    // the same key, the second claim takes nothing.
    TRY(claim_data_dir_ownership(ownership.claimed, ownership.guards, base::strip_verbatim_prefix(legacy)));
  }
  return claims;
}

Result<void> release_installer_helper(HelperOwnership ownership, const fs::path& control_dir) {
  // The context and its lock files go first, then each guard in the order taken, then the legacy
  // lock; released.ok is written only after all are dropped.
  ownership.context.reset();
  for (auto& guard : ownership.guards) guard = backend::DataDirGuard{};
  ownership.guards.clear();
  ownership.legacyLock.reset();
  return write_control_file(control_dir, kReleasedFile, kReleasedText);
}

}  // namespace velmora::installer_host
