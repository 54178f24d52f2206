/*
 * Computes and records the publication frontier for the data directory before any staged object is
 * moved. Every signed file from the catalogs is walked from the data root down: the first missing
 * component becomes a candidate, and a present file is checked against its signed entry, set files
 * by catalog id. Candidates lying below another candidate are dropped. Each remaining path becomes
 * a Publication describing the staged object under <stage>/publish, and the intent is written in
 * phase "publishing".
 */
#include "update_recovery/transaction/immutable_publication.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/accessors.hpp"
#include "base/json/reader.hpp"
#include "base/text/utf8.hpp"
#include "platform/files/resolved_path.hpp"
#include "update/skill_store/skills_catalog.hpp"
#include "update_recovery/copy/skill_store_staging.hpp"
#include "update_recovery/files/identity.hpp"
#include "update_recovery/model/publication_frontier.hpp"
#include "update_recovery/model/recovery_intent.hpp"
#include "update_recovery/model/recovery_model.hpp"
#include "update_recovery/transaction/recovery_fault_points.hpp"
#include "update_state/files/bounded_read.hpp"
#include "update_state/files/layout.hpp"
#include "update_state/files/reparse.hpp"
#include "update_state/inventory/path_safety.hpp"
#include "update_state/inventory/tree.hpp"

namespace velmora::update_recovery {

namespace fs = std::filesystem;
namespace layout = update_state::layout;
using base::JsonList;
using base::JsonValue;
using update_state::Publication;

namespace {

// Largest set file accepted from the data directory.
constexpr std::uint64_t kSetFileLimit = 8'388'608;

// A strict descendant test on '/'-separated paths: below("a/b", "a") holds, but below("ab", "a")
// and below("a", "a") do not.
bool below(std::string_view path, std::string_view folder) {
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

std::string sets_prefix() {
  return std::string(layout::kSkillStoreFolder) + "/" + std::string(layout::kSkillSetsFolder) + "/";
}

// A set file already in the data directory stands when it describes the
// same set, whatever encoder wrote it; any other file must be the signed one.
Result<void> check_present(const fs::path& full, const std::string& path, const JsonValue& entry) {
  // Files outside the sets folder must match their signed entry exactly.
  if (!path.starts_with(sets_prefix())) return update_state::verify_update_file(full, entry);
  const std::string bytes = TRY(update_state::read_bounded_file(full, kSetFileLimit));
  const JsonValue catalog = TRY(base::parse_strict_json(bytes, kSetFileLimit));
  // A set file is accepted by meaning: the catalog's verified id must map back to the very file
  // name it sits under, otherwise it is a conflict.
  const std::string id = TRY(update::verify_skills_catalog(catalog));
  if (sets_prefix() + layout::skill_set_file_name(id) != path) return fail("Immutable set conflict");
  return ok();
}

// Walks `path` below the data directory; the shallowest missing prefix is a
// frontier candidate, a present path is checked against its signed entry.
Result<void> walk_signed_path(const fs::path& data_root, const std::string& path, const JsonValue& entry,
                              std::set<std::string>& candidates) {
  const fs::path relative = TRY(update_state::safe_update_path(path));
  fs::path prefix;
  // For skill-store/sets/x.json with only skill-store present, the loop records "skill-store/sets"
  // and returns; with every part present it stops at the last part and checks the file's content.
  const auto last = std::prev(relative.end());
  for (auto part = relative.begin(); part != relative.end(); ++part) {
    prefix /= *part;
    const fs::path target = data_root / prefix;
    TRY(update_state::reject_reparse_path(target));
    // Returning at the first missing prefix lets everything below it arrive with that one
    // candidate.
    if (!platform::path_exists(target)) {
      const std::string text = prefix.generic_string();
      if (!base::is_valid_utf8(text)) return fail("Non-Unicode publication");
      candidates.insert(text);
      return ok();
    }
    if (part == last) break;
    // Every component above the last must be a directory; the last is judged by content.
    if (!platform::directory_exists(target)) return fail("Immutable publication parent is not a directory");
  }
  return check_present(data_root / relative, path, entry);
}

std::string_view final_component(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The signed entries a frontier path carries, named relative to it.
Result<JsonValue> carried_files(const SignedFileMap& signed_files, const std::string& frontier, bool directory) {
  JsonList files;
  for (const auto& [path, entry] : signed_files) {
    if (path != frontier && !below(path, frontier)) continue;
    JsonValue copy = entry;
    if (directory) {
      // A directory publication cannot carry an entry equal to itself. Entries are renamed
      // relative to it, e.g. frontier "a/b" turns "a/b/c/f" into "c/f".
      if (path == frontier) return fail("Invalid frontier");
      copy.as_object()["path"] = JsonValue(path.substr(frontier.size() + 1));
    } else {
      // Entries of a non-directory publication are named by their final component alone.
      const std::string_view name = final_component(path);
      if (name.empty() || !base::is_valid_utf8(name)) return fail("Invalid publication file");
      copy.as_object()["path"] = JsonValue(std::string(name));
    }
    files.push_back(std::move(copy));
  }
  return JsonValue(std::move(files));
}

}  // namespace

Result<void> publish_immutable_sets(const update::UpdaterContext& context, update_state::RecoveryIntent& intent,
                                    std::span<const JsonValue> catalogs, BoundRoot& data) {
  TRY(verify_bound_root(data));
  const fs::path stage = TRY(recovery_data_stage_path(context.dataRoot, intent.workId));
  const fs::path publish = stage / layout::kRecoveryPublishFolder;
  const SignedFileMap signed_files = TRY(immutable_signed_file_map(catalogs));

  std::set<std::string> candidates;
  // Every signed path is walked before any publication is built, so a conflict anywhere fails with
  // nothing recorded.
  for (const auto& [path, entry] : signed_files) TRY(walk_signed_path(context.dataRoot, path, entry, candidates));

  std::vector<std::string> frontier;
  // Only the shallowest candidates remain, e.g. {"a", "a/b"} yields frontier {"a"}; each candidate
  // is tested against all others.
  for (const std::string& candidate : candidates) {
    const bool nested =
        std::ranges::any_of(candidates, [&](const std::string& other) { return below(candidate, other); });
    if (!nested) frontier.push_back(candidate);
  }

  std::vector<Publication> publications;
  for (const std::string& path : frontier) {
    const fs::path staged = publish / TRY(update_state::safe_update_path(path));
    Publication publication;
    publication.path = path;
    // Whether it is a folder follows the staged object, since the path is missing in the data
    // directory.
    publication.directory = platform::directory_exists(staged);
    publication.files = TRY(carried_files(signed_files, path, publication.directory));
    // The parent's identity is read through the bound data root and the object's identity from the
    // stage, so both can be recognized after the move.
    publication.parentIdentity = TRY(bound_parent_identity(data, path));
    publication.identity = TRY(recovery_identity(staged));
    // The staged object must match the publication before it is recorded.
    TRY(verify_published_root(staged, publication));
    publications.push_back(std::move(publication));
  }

  // Any earlier list is replaced, and the phase and publications reach installer.json in one
  // write; nothing has been moved yet.
  intent.publications = std::move(publications);
  intent.phase = "publishing";
  TRY(write_recovery_intent(context.installRoot, intent));
  VELMORA_RECOVERY_POINT("recovery.publication-frontier-recorded", intent.workId);
  return ok();
}

}  // namespace velmora::update_recovery
