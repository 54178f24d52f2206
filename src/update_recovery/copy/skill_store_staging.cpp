/*
 * Maps a skills catalog onto store paths and checks or fills a store with it. Each public function
 * first takes the set id from update::verify_skills_catalog and then walks skills_of, which gives
 * every skill's id, revision and a pointer into that catalog's "files" list. Packages sit at the
 * packages folder under <id>/<revision>, and the set file sits at set_file_of. Staging copies only
 * absent packages, verifies present ones, and writes the set file last, and only when none is
 * there.
 */
#include "update_recovery/copy/skill_store_staging.hpp"

#include <optional>
#include <string>

#include "base/json/accessors.hpp"
#include "base/json/writer.hpp"
#include "platform/files/files.hpp"
#include "platform/files/resolved_path.hpp"
#include "update/skill_store/skills_catalog.hpp"
#include "update_recovery/copy/copy_workers.hpp"
#include "update_recovery/copy/verified_copy.hpp"
#include "update_recovery/files/identity.hpp"
#include "update_state/files/bounded_read.hpp"
#include "update_state/files/layout.hpp"
#include "update_state/files/path_parts.hpp"
#include "update_state/files/pinned_directories.hpp"
#include "update_state/files/reparse.hpp"
#include "update_state/inventory/tree.hpp"

namespace velmora::update_recovery {

namespace fs = std::filesystem;
namespace layout = update_state::layout;
using base::JsonList;
using base::JsonValue;

namespace {

// "skill-store/<folder>/": where entries of a store folder lie, relative to
// the data directory, in the paths of a publication.
std::string store_relative(std::string_view folder) {
  // The trailing slash lets callers append names directly; skill_set_data_files appends
  // "<id>/<revision>/<path>" or the set file name.
  return std::string(layout::kSkillStoreFolder) + "/" + std::string(folder) + "/";
}

// `files` points into the catalog handed to skills_of, so it is valid only while that catalog
// lives. Every caller dereferences it after verify_skills_catalog has accepted the catalog.
struct SkillRef {
  std::string id;
  std::string revision;
  const JsonValue* files;
};

// The skills of an already validated catalog, with the texts of a member
// that is not text.
Result<std::vector<SkillRef>> skills_of(const JsonValue& catalog) {
  std::vector<SkillRef> skills;
  // Dereferenced without a check, so the catalog must already have passed verify_skills_catalog. A
  // non-text id or revision returns that field's failure text.
  for (const JsonValue& skill : catalog.find("skills")->as_list()) {
    const std::string_view id = TRY(base::require_string_field(skill, "id"));
    const std::string_view revision = TRY(base::require_string_field(skill, "revision"));
    skills.push_back({std::string(id), std::string(revision), skill.find("files")});
  }
  return skills;
}

// One path builder for staging and both checks, so they agree on where a set's file lives.
fs::path set_file_of(const fs::path& store, std::string_view skill_set_id) {
  return store / layout::kSkillSetsFolder / layout::skill_set_file_name(skill_set_id);
}

// The id of the catalog a set file holds.
Result<std::string> set_file_id(const fs::path& file) {
  // A file whose content is not a valid catalog fails here instead of counting as a different set.
  const JsonValue content = TRY(update_state::read_json_file(file));
  return update::verify_skills_catalog(content);
}

Result<void> write_new_set_file(const fs::path& file, const JsonValue& catalog) {
  // The folders above the file are held open before the link check, so the check covers the same
  // folders the write goes through.
  const std::vector<update_state::HeldDirectory> before = TRY(update_state::pin_parent_directories(file));
  TRY(update_state::reject_reparse_path(file));
  const fs::path parent = file.parent_path();
  auto folder = platform::open_or_create_directories(parent);
  if (!folder) return fail(update_state::file_error_text(parent, folder.error()));
  // Pinned again once any missing folders exist, so the newly created ones are held too.
  const std::vector<update_state::HeldDirectory> after = TRY(update_state::pin_parent_directories(file));
  // Created through the opened folder handle rather than by path.
  auto created = platform::create_new_file_at(*folder, file.filename().native());
  if (!created) return fail(created.error().text());
  if (auto written = platform::write_file_bytes(*created, base::write_json(catalog)); !written)
    return fail(written.error().text());
  // Flushed before success is reported, so a staged set file counts only once its bytes are on
  // disk.
  if (auto synced = platform::sync(*created); !synced) return fail(synced.error().text());
  return ok();
}

}  // namespace

// Skills come in catalog order, and the set file comes last. For example, skill "a" at revision
// "r1" with entry path "doc/x.md" becomes the packages prefix followed by "a/r1/doc/x.md".
Result<JsonList> skill_set_data_files(const JsonValue& catalog) {
  const std::string set_id = TRY(update::verify_skills_catalog(catalog));
  JsonList files;
  for (const SkillRef& skill : TRY(skills_of(catalog))) {
    for (const JsonValue& entry : skill.files->as_list()) {
      const std::string_view path = TRY(base::require_string_field(entry, "path"));
      // The copy keeps every other field of the signed entry; only "path" is replaced.
      JsonValue copy = entry;
      copy.as_object()["path"] = JsonValue(store_relative(layout::kSkillPackagesFolder) + skill.id + "/" +
                                           skill.revision + "/" + std::string(path));
      files.push_back(std::move(copy));
    }
  }
  // Built from the same write_json bytes that write_new_set_file writes, so this entry's size and
  // hash match the staged set file.
  files.push_back(file_entry_for_bytes(store_relative(layout::kSkillSetsFolder) + layout::skill_set_file_name(set_id),
                                       base::write_json(catalog)));
  return files;
}

Result<void> stage_skill_store(const fs::path& store, const JsonValue& catalog, const fs::path& source,
                               bool revision_folders) {
  const std::string set_id = TRY(update::verify_skills_catalog(catalog));
  for (const SkillRef& skill : TRY(skills_of(catalog))) {
    fs::path from = source / skill.id;
    // `revision_folders` picks between the layouts <source>/<id> and <source>/<id>/<revision>.
    if (revision_folders) from /= skill.revision;
    const fs::path package = store / layout::kSkillPackagesFolder / skill.id / skill.revision;
    // A present package is checked against the signed list and skipped; it is never copied over.
    if (platform::path_exists(package)) {
      TRY(update_state::verify_inventory_tree(package, *skill.files));
      continue;
    }
    // With no repair root, every listed file must have been verified inside `from`, or planning
    // fails naming the first missing path.
    const CopyPlan plan = TRY(plan_trusted_copy(from, *skill.files, std::nullopt));
    TRY(copy_tree_with_workers(plan.jobs, package, *skill.files));
  }
  const fs::path set_file = set_file_of(store, set_id);
  if (platform::path_exists(set_file)) {
    // Only the set id is compared, not the file's bytes.
    if (TRY(set_file_id(set_file)) != set_id) return fail("Conflicting staged skill set");
    return ok();
  }
  return write_new_set_file(set_file, catalog);
}

Result<void> verify_saved_skill_set(const fs::path& data_root, std::string_view skill_set_id) {
  const fs::path store = layout::skill_store_folder(data_root);
  // The saved file's own content supplies the skill list, so the packages are checked against what
  // the profile saved.
  const JsonValue saved = TRY(update_state::read_json_file(set_file_of(store, skill_set_id)));
  // The content must yield the requested id. A renamed or edited file fails even when it is a
  // valid catalog.
  if (TRY(update::verify_skills_catalog(saved)) != skill_set_id) return fail("Saved skill set identity mismatch");
  for (const SkillRef& skill : TRY(skills_of(saved)))
    TRY(update_state::verify_inventory_tree(store / layout::kSkillPackagesFolder / skill.id / skill.revision,
                                            *skill.files));
  return ok();
}

Result<void> verify_present_skill_set(const fs::path& data_root, const JsonValue& catalog) {
  const std::string set_id = TRY(update::verify_skills_catalog(catalog));
  const fs::path store = layout::skill_store_folder(data_root);
  for (const SkillRef& skill : TRY(skills_of(catalog))) {
    const fs::path package = store / layout::kSkillPackagesFolder / skill.id / skill.revision;
    // The link check comes before the existence check, so a link at the package path fails instead
    // of being read as absent.
    TRY(update_state::reject_reparse_path(package));
    if (platform::path_exists(package)) TRY(update_state::verify_inventory_tree(package, *skill.files));
  }
  const fs::path set_file = set_file_of(store, set_id);
  TRY(update_state::reject_reparse_path(set_file));
  // An absent set file passes because it is only later going to be published.
  if (!platform::path_exists(set_file)) return ok();
  if (TRY(set_file_id(set_file)) != set_id) return fail("Immutable set conflict");
  return ok();
}

Result<void> verify_published_root(const fs::path& path, const update_state::Publication& publication) {
  // Identity is compared first, so a different object at the path fails before its content is
  // read.
  const std::string identity = TRY(recovery_identity(path));
  if (identity != publication.identity) return fail("Published immutable root changed identity");
  if (publication.directory) return update_state::verify_inventory_tree(path, publication.files);
  // A file publication is checked against its list's first entry. An empty or non-list value
  // passes an empty JsonValue, and verify_update_file decides what that means.
  const bool has_entry = publication.files.is_list() && !publication.files.as_list().empty();
  return update_state::verify_update_file(path, has_entry ? publication.files.as_list().front() : JsonValue());
}

}  // namespace velmora::update_recovery
