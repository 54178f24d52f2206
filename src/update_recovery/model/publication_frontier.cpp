/*
 * Checks that a list of publications stays inside the skill store and carries exactly the signed
 * files below each entry, against a map from data-root-relative path to signed FileEntry built
 * from skill catalogs. signed_file_map keeps the first entry met per path, while
 * immutable_signed_file_map also demands that a path repeated outside the sets folder agrees on
 * size and sha256. check_publication_frontier walks the list in order, checking each publication
 * against the signed map and against those before it.
 */
#include "update_recovery/model/publication_frontier.hpp"

#include <algorithm>
#include <string_view>

#include "base/json/accessors.hpp"
#include "update_recovery/copy/skill_store_staging.hpp"
#include "update_state/files/layout.hpp"
#include "update_state/inventory/inventory.hpp"
#include "update_state/inventory/path_safety.hpp"

namespace velmora::update_recovery {

namespace layout = update_state::layout;

using base::JsonValue;
using base::member_or_null;
using update_state::Publication;

namespace {

// True only for a strict descendant: "a/b/c" is inside "a/b", while "a/bc" and "a/b" itself are
// not.
bool inside(std::string_view path, std::string_view folder) {
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

// A path without any slash is its own final component.
std::string_view final_component(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

Result<void> check_one(const Publication& publication, std::span<const Publication> earlier,
                       const SignedFileMap& signed_files) {
  const std::string& path = publication.path;
  TRY(update_state::safe_update_path(path));
  // The path must be either the skill store folder itself or strictly below it, and never the
  // active set file.
  if (path != layout::kSkillStoreFolder && (!inside(path, layout::kSkillStoreFolder) || path == layout::kActiveSetPath))
    return fail("Invalid publication frontier");
  for (const Publication& other : earlier)
    if (other.path == path) return fail("Invalid publication frontier");
  const auto entries =
      TRY(update_state::validate_file_inventory(publication.files, update_state::kMaxApplicationFiles));
  // Counts the signed files at or below the path; there must be at least one, and as many as the
  // inventory lists, so a folder with 3 signed files and an inventory of 2 is refused.
  const auto covered = std::ranges::count_if(
      signed_files, [&](const auto& item) { return item.first == path || inside(item.first, path); });
  if (covered == 0 || static_cast<std::size_t>(covered) != entries.size())
    return fail("Publication frontier is not a complete signed subset");
  for (const JsonValue& entry : entries) {
    const std::string& entry_path = entry.find("path")->as_string();
    std::string key = path;
    // A directory publication names its files relative to itself; a single-file publication must
    // name just its own last path component, and its key is the publication path.
    if (publication.directory) {
      key += "/" + entry_path;
    } else if (entry_path != final_component(path)) {
      return fail("Invalid publication file path");
    }
    const auto found = signed_files.find(key);
    if (found == signed_files.end()) return fail("Publication is outside signed skill sets");
    // Size and sha256 are compared as JSON values with the signed entry, so any difference in
    // either one refuses.
    if (member_or_null(entry, "size") != member_or_null(found->second, "size") ||
        member_or_null(entry, "sha256") != member_or_null(found->second, "sha256"))
      return fail("Publication content is not signed");
  }
  return ok();
}

}  // namespace

Result<SignedFileMap> signed_file_map(std::span<const JsonValue> catalogs) {
  SignedFileMap map;
  for (const JsonValue& catalog : catalogs) {
    for (JsonValue& entry : TRY(skill_set_data_files(catalog))) {
      const std::string path(TRY(base::require_string_field(entry, "path")));
      map.try_emplace(path, std::move(entry));
    }
  }
  return map;
}

Result<SignedFileMap> immutable_signed_file_map(std::span<const JsonValue> catalogs) {
  const std::string sets = std::string(layout::kSkillStoreFolder) + "/" + std::string(layout::kSkillSetsFolder) + "/";
  SignedFileMap map;
  for (const JsonValue& catalog : catalogs) {
    for (JsonValue& entry : TRY(skill_set_data_files(catalog))) {
      const std::string path(TRY(base::require_string_field(entry, "path")));
      const auto found = map.find(path);
      if (found == map.end()) {
        map.emplace(path, std::move(entry));
        continue;
      }
      // A set file named again is skipped without comparison, so the first catalog's entry stands.
      if (path.starts_with(sets)) continue;
      if (member_or_null(entry, "size") != member_or_null(found->second, "size") ||
          member_or_null(entry, "sha256") != member_or_null(found->second, "sha256"))
        return fail("Conflicting immutable staged files");
    }
  }
  return map;
}

Result<void> check_publication_frontier(std::span<const Publication> publications, const SignedFileMap& signed_files) {
  for (std::size_t i = 0; i < publications.size(); ++i) {
    const std::string& path = publications[i].path;
    TRY(check_one(publications[i], publications.first(i), signed_files));
    // Each publication is compared with every earlier one in both directions; an exact duplicate
    // has already been refused inside check_one.
    for (std::size_t earlier = 0; earlier < i; ++earlier) {
      const std::string& other = publications[earlier].path;
      if (inside(other, path) || inside(path, other)) return fail("Overlapping publication frontier");
    }
  }
  return ok();
}

}  // namespace velmora::update_recovery
