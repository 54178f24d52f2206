#pragma once
// Skills catalogs: the documents that describe a skill set, the revision of
// one skill and the id of a whole set, both SHA-256 of compact JSON built
// from the catalog, so that the same content always gets the same names.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "core/result.hpp"

namespace velmora::update {

// Limits of a catalog.
inline constexpr std::size_t kMaxSkillsPerCatalog = 64;
inline constexpr std::size_t kMaxSkillIdLength = 80;

// One element of a catalog's `skills`, after validation. `files` points
// into the catalog value it was read from, which must outlive it.
struct SkillEntry {
  std::string id;
  std::string revision;
  const base::JsonValue* files = nullptr;  // a validated inventory array
};

// A validated catalog: its skills in catalog order and its skill-set id.
struct SkillsCatalog {
  std::vector<SkillEntry> skills;
  std::string skillSetId;
};

// Validates a catalog (a parsed JSON value) and gives its skills and id.
// The first broken rule decides the text: "Skill schema", "Skill count",
// "Missing string: id", "Missing string: revision", "Invalid SHA256",
// "Skill id identity", the inventory's texts, "Skill content hash".
Result<SkillsCatalog> read_skills_catalog(const base::JsonValue& catalog);

// The same, giving only the skill-set id.
Result<std::string> verify_skills_catalog(const base::JsonValue& catalog);

// Whether `id` has 1 to 80 characters, the first a lowercase ASCII letter,
// every one a lowercase ASCII letter, a digit or '-'.
bool is_skill_id(std::string_view id);

// The [path, size, sha256] array of one validated FileEntry.
base::JsonValue read_file_entry(const base::JsonValue& entry);

// The revision of a skill from its validated files: SHA-256 of the compact
// [[path,size,sha256],...] ordered by path bytewise. The other members of an
// entry (objectSize, objectSha256, anything else) take no part.
std::string skill_revision(std::span<const base::JsonValue> files);

// The skill-set id: SHA-256 of the compact [[id,revision],...] ordered by id
// bytewise, whatever the catalog order.
std::string skill_set_id(std::span<const SkillEntry> skills);

}  // namespace velmora::update
