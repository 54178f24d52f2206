/*
 * Validates a parsed skills catalog and derives content-addressed names from it.
 * read_skills_catalog checks the schema and the skill count, then reads each element through
 * read_skill_entry. That step checks the id and revision forms, rejects a repeated id through the
 * shared seen set, validates the file inventory and recomputes the revision with skill_revision.
 * skill_set_id then hashes all the entries. Both names are SHA-256 of compact JSON over sorted
 * data, so they depend on content, not on the catalog's order of files or skills.
 */
#include "update/skill_store/skills_catalog.hpp"

#include <algorithm>
#include <set>

#include "base/encoding/sha256.hpp"
#include "base/json/accessors.hpp"
#include "base/json/writer.hpp"
#include "update_state/files/layout.hpp"
#include "update_state/inventory/inventory.hpp"

namespace velmora::update {

namespace layout = update_state::layout;
using base::JsonList;
using base::JsonValue;

namespace {

bool is_lower_letter(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An entry without a string path is passed over, not refused; the inventory has already been
// validated before this runs.
bool lists_skill_file(std::span<const JsonValue> files) {
  return std::ranges::any_of(files, [](const JsonValue& entry) {
    const JsonValue* path = entry.find("path");
    return path != nullptr && path->is_string() && path->as_string() == layout::kSkillManifestFile;
  });
}

// The order of checks decides the error text: both fields present, revision hex, id form, id
// unseen, inventory, manifest listed, revision recomputed. The returned entry points at the
// element's own "files" member.
Result<SkillEntry> read_skill_entry(const JsonValue& element, std::set<std::string>& seen) {
  const std::string_view id = TRY(base::require_string_field(element, "id"));
  const std::string_view revision = TRY(base::require_string_field(element, "revision"));
  TRY(base::require_sha256_hex(revision));
  if (!is_skill_id(id)) return fail("Skill id identity");
  // emplace reports false in .second for an id already met, so the second "abc" in a catalog fails
  // with the same text as a malformed id.
  if (!seen.emplace(id).second) return fail("Skill id identity");

  const JsonValue* files_member = element.find("files");
  const std::span<const JsonValue> files =
      TRY(update_state::validate_file_inventory(files_member, update_state::kMaxSkillFiles));
  if (!lists_skill_file(files)) return fail("Skill content hash");
  // The declared revision must equal the hash of the listed files, so a catalog cannot name a
  // revision its inventory does not produce.
  if (skill_revision(files) != revision) return fail("Skill content hash");
  return SkillEntry{std::string(id), std::string(revision), files_member};
}

}  // namespace

bool is_skill_id(std::string_view id) {
  // Example: "a-1" passes, "1a" fails at its first character, "" fails as empty, "Ab" fails on the
  // uppercase letter, and 81 characters fail on length.
  if (id.empty() || id.size() > kMaxSkillIdLength || !is_lower_letter(id.front())) return false;
  return std::ranges::all_of(id, [](char c) { return is_lower_letter(c) || is_digit(c) || c == '-'; });
}

// A missing member becomes a default-constructed value in its slot, so the triple always has three
// elements in path, size, sha256 order.
JsonValue read_file_entry(const JsonValue& entry) {
  JsonList triple;
  for (const char* key : {"path", "size", "sha256"}) {
    const JsonValue* member = entry.find(key);
    triple.push_back(member != nullptr ? *member : JsonValue());
  }
  return JsonValue(std::move(triple));
}

std::string skill_revision(std::span<const JsonValue> files) {
  // Sorting a copy leaves the catalog untouched, and the same files listed in another order give
  // the same revision.
  JsonList ordered(files.begin(), files.end());
  update_state::sort_entries_by_path(ordered);
  JsonList triples;
  triples.reserve(ordered.size());
  for (const JsonValue& entry : ordered) triples.push_back(read_file_entry(entry));
  return base::sha256_hex(base::write_json(JsonValue(std::move(triples))));
}

std::string skill_set_id(std::span<const SkillEntry> skills) {
  std::vector<const SkillEntry*> ordered;
  ordered.reserve(skills.size());
  for (const SkillEntry& skill : skills) ordered.push_back(&skill);
  // Only pointers are sorted, so the caller's span keeps catalog order; read_skills_catalog has
  // already refused duplicate ids, so ties cannot occur there.
  std::ranges::stable_sort(ordered, {}, &SkillEntry::id);
  JsonList pairs;
  pairs.reserve(ordered.size());
  for (const SkillEntry* skill : ordered) {
    JsonList pair;
    pair.emplace_back(skill->id);
    pair.emplace_back(skill->revision);
    pairs.emplace_back(std::move(pair));
  }
  return base::sha256_hex(base::write_json(JsonValue(std::move(pairs))));
}

Result<SkillsCatalog> read_skills_catalog(const JsonValue& catalog) {
  const JsonValue* schema = catalog.find("schema");
  // A missing schema member fails the same way as any value that is not 1.
  if (schema == nullptr || *schema != JsonValue(1)) return fail("Skill schema");
  const JsonValue* skills = catalog.find("skills");
  // A non-list, an empty list and 65 or more skills all fail with "Skill count".
  if (skills == nullptr || !skills->is_list() || skills->as_list().empty() ||
      skills->as_list().size() > kMaxSkillsPerCatalog)
    return fail("Skill count");

  SkillsCatalog result;
  std::set<std::string> seen;  // ids met so far
  // The first failing element ends the read with its own error; result.skills keeps catalog order.
  for (const JsonValue& element : skills->as_list()) result.skills.push_back(TRY(read_skill_entry(element, seen)));
  result.skillSetId = skill_set_id(result.skills);
  return result;
}

Result<std::string> verify_skills_catalog(const JsonValue& catalog) {
  SkillsCatalog read = TRY(read_skills_catalog(catalog));
  return std::move(read.skillSetId);
}

}  // namespace velmora::update
