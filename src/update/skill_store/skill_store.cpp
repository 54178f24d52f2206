/*
 * Maintains the per-data-directory skill store. Packages live at <id>/<revision> under the
 * packages folder, are built in a per-slot staging folder, and are renamed into place. An existing
 * package that fails its inventory check is first moved to a per-slot quarantine. Installing
 * leaves intact packages untouched and then records the catalog once as an immutable set file.
 * active.json is derived from a committed record.
 */
#include "update/skill_store/skill_store.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "base/json/accessors.hpp"
#include "platform/basics/os_error.hpp"
#include "platform/basics/pipe_io.hpp"
#include "platform/files/files.hpp"
#include "update/skill_store/skills_catalog.hpp"
#include "update_state/files/bounded_read.hpp"
#include "update_state/files/layout.hpp"
#include "update_state/files/path_parts.hpp"
#include "update_state/files/reparse.hpp"
#include "update_state/files/state_writer.hpp"
#include "update_state/inventory/path_safety.hpp"
#include "update_state/inventory/tree.hpp"

namespace velmora::update {

namespace fs = std::filesystem;
namespace layout = update_state::layout;
using base::JsonObject;
using base::JsonValue;

namespace {

// Read buffer size for copy_file: 64 KiB per read.
constexpr std::size_t kCopyChunk = 65'536;

// Whether any entry (file, folder, link, anything) stands at the path.
bool entry_exists(const fs::path& path) { return platform::entry_info(path).has_value(); }

// Opens the folder, creating it and its missing ancestors.
Result<platform::UniqueFd> make_folder(const fs::path& path) {
  // Returns an open descriptor so files are then created relative to the folder itself rather than
  // by path.
  auto dir = platform::open_or_create_directories(path);
  if (!dir) return fail(update_state::file_error_text(path, dir.error()));
  return std::move(*dir);
}

// Copies one regular file to a new file `to` in the held folder `to_dir`,
// flushed before it is closed.
Result<void> copy_file(const fs::path& from, const platform::UniqueFd& to_dir, std::string_view to_name) {
  auto source = platform::open_regular_file(from);
  if (!source) return fail(update_state::file_error_text(from, source.error()));
  auto target = platform::create_new_file_at(to_dir, to_name);
  if (!target) return fail(target.error().text());
  // One buffer for the whole file: nothing is allocated per block.
  std::vector<char> buffer(kCopyChunk);
  for (;;) {
    // A read of zero bytes ends the copy; a short read just writes what arrived.
    auto count = platform::read_some(*source, buffer);
    if (!count) return fail(platform::os_error_text(count.error()));
    if (*count == 0) break;
    if (auto written = platform::write_file_bytes(*target, std::string_view(buffer.data(), *count)); !written)
      return fail(written.error().text());
  }
  // Synced before the descriptor closes, so the staged bytes are flushed before a rename makes
  // them the package.
  if (auto synced = platform::sync(*target); !synced) return fail(synced.error().text());
  return ok();
}

// Renames `from` to `to` (no entry may stand at `to`) and flushes both folders.
Result<void> move_entry(const fs::path& from, const fs::path& to) {
  const auto from_parent = update_state::parent_of(from);
  const auto from_name = update_state::file_name_of(from);
  const auto to_parent = update_state::parent_of(to);
  const auto to_name = update_state::file_name_of(to);
  if (!from_parent || !from_name || !to_parent || !to_name) return fail("No parent");
  auto from_dir = platform::open_directory(*from_parent);
  if (!from_dir) return fail(update_state::file_error_text(*from_parent, from_dir.error()));
  auto to_dir = platform::open_directory(*to_parent);
  if (!to_dir) return fail(update_state::file_error_text(*to_parent, to_dir.error()));
  // With no_replace, an entry already at the target makes the rename fail instead of being
  // replaced.
  if (auto moved = platform::rename_at(*from_dir, *from_name, *to_dir, *to_name, platform::RenameMode::no_replace);
      !moved)
    return fail(moved.error().text());
  // Both folders are synced after the rename so each side's entry change is flushed.
  if (auto synced = platform::sync(*to_dir); !synced) return fail(synced.error().text());
  if (auto synced = platform::sync(*from_dir); !synced) return fail(synced.error().text());
  return ok();
}

// Copies the skill's files from `from_root` into the new folder `staged`,
// each source file first checked against its entry.
Result<void> copy_skill_from_source(const fs::path& from_root, const fs::path& staged, const JsonValue& files) {
  TRY(make_folder(staged));
  for (const JsonValue& entry : files.as_list()) {
    const std::string_view path_text = TRY(base::require_string_field(entry, "path"));
    // Each path passes safe_update_path before it is joined to either root.
    const fs::path relative = TRY(update_state::safe_update_path(path_text));
    const fs::path from = from_root / relative;
    // The source file is verified against its inventory entry before copying, so a wrong seed file
    // fails before it reaches staging.
    TRY(update_state::verify_update_file(from, entry));
    const fs::path to = staged / relative;
    const auto parent = update_state::parent_of(to);
    const auto name = update_state::file_name_of(to);
    if (!parent || !name) return fail("No parent");
    // Folders inside the package are created per file as needed.
    const platform::UniqueFd parent_dir = TRY(make_folder(*parent));
    TRY(copy_file(from, parent_dir, *name));
  }
  return ok();
}

Result<void> install_one(const fs::path& data_root, const SkillEntry& skill, std::string_view slot,
                         const fs::path* source) {
  const JsonValue& files = *skill.files;
  const fs::path package = skill_package_path(data_root, skill.id, skill.revision);
  // An intact package is never touched; any fault found here is repaired below.
  if (update_state::verify_inventory_tree(package, files)) return ok();

  const fs::path staged = skill_staging_path(data_root, slot, skill.id);
  // Both paths are refused if they are reparse entries, before anything is written.
  TRY(update_state::reject_reparse_path(package));
  TRY(update_state::reject_reparse_path(staged));
  // With no source, the staging folder must already hold a copy, which is only verified.
  if (source != nullptr) {
    // A leftover seed staging entry is refused rather than reused; install_seed_skills clears the
    // slot beforehand.
    if (entry_exists(staged)) return fail("Seed staging already exists");
    TRY(copy_skill_from_source(*source / skill.id, staged, files));
  }
  // The staged copy must match the inventory before the existing package is disturbed.
  TRY(update_state::verify_inventory_tree(staged, files));

  // A faulty package is moved aside to quarantine, not deleted; a quarantine already occupied for
  // this slot and id stops the install.
  if (entry_exists(package)) {
    TRY(update_state::reject_reparse_path(package));
    const fs::path quarantine = skill_quarantine_path(data_root, slot, skill.id);
    const auto quarantine_parent = update_state::parent_of(quarantine);
    if (!quarantine_parent) return fail("No quarantine parent");
    TRY(make_folder(*quarantine_parent));
    if (entry_exists(quarantine)) return fail("Skill quarantine exists");
    TRY(move_entry(package, quarantine));
  }
  const auto package_parent = update_state::parent_of(package);
  if (!package_parent) return fail("No package parent");
  TRY(make_folder(*package_parent));
  // The staged folder becomes the package by rename, and the result is verified once more in
  // place.
  TRY(move_entry(staged, package));
  return update_state::verify_inventory_tree(package, files);
}

// The set file is written once; a later install of the same set only checks it.
Result<void> record_set_file(const fs::path& data_root, const JsonValue& catalog, const std::string& set_id) {
  const fs::path path = skill_set_file_path(data_root, set_id);
  // An existing set file is never overwritten: it must read back as a skills catalog with the same
  // set id, otherwise "Corrupt immutable set".
  if (!entry_exists(path)) return update_state::write_state_value(path, catalog);
  const JsonValue stored = TRY(update_state::read_json_file(path));
  const std::string stored_id = TRY(verify_skills_catalog(stored));
  if (stored_id != set_id) return fail("Corrupt immutable set");
  return ok();
}

}  // namespace

fs::path skill_package_path(const fs::path& data_root, std::string_view id, std::string_view revision) {
  return layout::skill_store_path(data_root, layout::kSkillPackagesFolder) / id / revision;
}

fs::path skill_staging_path(const fs::path& data_root, std::string_view slot, std::string_view id) {
  return layout::skill_store_path(data_root, layout::kSkillStagingFolder) / slot / id;
}

fs::path skill_quarantine_path(const fs::path& data_root, std::string_view slot, std::string_view id) {
  return layout::skill_store_path(data_root, layout::kSkillQuarantineFolder) / slot / id;
}

fs::path skill_set_file_path(const fs::path& data_root, std::string_view skill_set_id) {
  return layout::skill_store_path(data_root, layout::kSkillSetsFolder) / layout::skill_set_file_name(skill_set_id);
}

fs::path active_skill_set_path(const fs::path& data_root) {
  return layout::skill_store_path(data_root, layout::kActiveSetFile);
}

Result<void> verify_skill_packages(const fs::path& data_root, const JsonValue& catalog) {
  const SkillsCatalog read = TRY(read_skills_catalog(catalog));
  // Only verifies; the first missing or faulty package fails the whole check.
  for (const SkillEntry& skill : read.skills)
    TRY(update_state::verify_inventory_tree(skill_package_path(data_root, skill.id, skill.revision), *skill.files));
  return ok();
}

Result<void> install_skill_packages(const fs::path& data_root, const JsonValue& catalog, std::string_view slot,
                                    const fs::path* source) {
  const SkillsCatalog read = TRY(read_skills_catalog(catalog));
  // Packages are installed in catalog order, and the set file is recorded only after all of them
  // succeed.
  for (const SkillEntry& skill : read.skills) TRY(install_one(data_root, skill, slot, source));
  return record_set_file(data_root, catalog, read.skillSetId);
}

JsonValue active_skill_set_value(const update_state::Committed& committed) {
  // When the committed receipt has no txId member, active.json gets null there.
  const JsonValue* tx_id = committed.receipt.find("txId");
  JsonObject active;
  active.emplace("appReleaseId", committed.appReleaseId);
  active.emplace("schema", JsonValue(1));
  active.emplace("skillSetId", committed.skillSetId);
  active.emplace("txId", tx_id != nullptr ? *tx_id : JsonValue());
  return JsonValue(std::move(active));
}

// Rewritten on each call from the committed record, so active.json follows committed.json.
Result<void> write_active_skill_set(const fs::path& data_root, const update_state::Committed& committed) {
  return update_state::write_state_value(active_skill_set_path(data_root), active_skill_set_value(committed));
}

}  // namespace velmora::update
