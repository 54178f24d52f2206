/*
 * Handles the conversations and skills left by a legacy release. read_legacy_conversations only
 * validates the index and counts its records. install_legacy_seed_skills proves a baseline against
 * the target catalog and the installer payload before installing its skills through a staging
 * slot. write_legacy_skill_migration records the unpinned conversation ids together with a digest
 * of the index bytes. Nothing here keeps state between calls.
 */
#include "update/conversations/legacy_migration.hpp"

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>

#include "base/encoding/sha256.hpp"
#include "base/json/accessors.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "platform/basics/system_time.hpp"
#include "platform/files/resolved_path.hpp"
#include "update/catalog/descriptor.hpp"
#include "update/conversations/index.hpp"
#include "update/conversations/pins.hpp"
#include "update/conversations/receipt.hpp"
#include "update/skill_store/skill_store.hpp"
#include "update/skill_store/skills_catalog.hpp"
#include "update_state/files/bounded_read.hpp"
#include "update_state/files/error_text.hpp"
#include "update_state/files/layout.hpp"
#include "update_state/files/limits.hpp"
#include "update_state/files/reparse.hpp"
#include "update_state/files/state_writer.hpp"
#include "update_state/inventory/tree.hpp"

namespace velmora::update {

namespace fs = std::filesystem;
namespace layout = update_state::layout;
using base::JsonList;
using base::JsonValue;

namespace {

// The `conversations` array of an index the legacy steps accept.
Result<const JsonList*> legacy_conversation_list(const JsonValue& index) {
  // The version is checked before the shape, so an unsupported version is reported even when
  // conversations is missing.
  if (!supported_index_version(index)) return fail("Unsupported legacy conversations");
  const JsonValue* conversations = index.find("conversations");
  if (conversations == nullptr || !conversations->is_list()) return fail("Invalid legacy conversations");
  return &conversations->as_list();
}

}  // namespace

Result<void> read_legacy_conversations(const fs::path& data_root) {
  const fs::path path = conversations_index_path(data_root);
  if (!platform::path_exists(path)) return ok();
  const JsonValue index = TRY(update_state::read_json_file(path));
  const JsonList* conversations = TRY(legacy_conversation_list(index));
  // Only the element type is checked here. Ids are checked only when the receipt is written.
  for (const JsonValue& conversation : *conversations)
    if (!conversation.is_object()) return fail("Invalid legacy conversation");
  std::fprintf(stderr, "#3054: %zu preserved conversation records; unpinned history cannot resume\n",
               conversations->size());
  std::fflush(stderr);
  return ok();
}

Result<void> install_legacy_seed_skills(const fs::path& data_root, const VerifiedTarget& target,
                                        const JsonValue& baseline, const fs::path* source) {
  // The descriptor pins the baseline's compact encoding, so the document
  // handed in is checked in that form whatever text it was read from.
  const std::string encoded = base::write_json(baseline);
  TRY(verify_descriptor(encoded, target.catalog.find("legacyBaseline")));

  const JsonValue* found_skills = baseline.find("skills");
  // A baseline without skills passes a null value, and read_skills_catalog decides whether to
  // accept it.
  const JsonValue skills = found_skills != nullptr ? *found_skills : JsonValue();
  const SkillsCatalog catalog = TRY(read_skills_catalog(skills));

  const JsonValue* compatible = target.catalog.find("compatibleSkillSets");
  if (compatible == nullptr || !compatible->is_list()) return fail("Missing compatibility");
  const JsonList& sets = compatible->as_list();
  // Entries are compared as whole JSON values, so a match needs a string entry exactly equal to
  // the catalog's skillSetId.
  if (std::find(sets.begin(), sets.end(), JsonValue(catalog.skillSetId)) == sets.end())
    return fail("Incompatible legacy seed");

  // Checked after the baseline and compatibility checks, so their errors are reported first.
  if (source == nullptr) return fail("Embedded legacy seed is required for migration and repair");
  // The payload must hold exactly the published files of every legacy
  // skill before anything of it enters the store.
  for (const SkillEntry& skill : catalog.skills)
    TRY(update_state::verify_inventory_tree(*source / skill.id, *skill.files));

  // The legacy staging slot is emptied first, so files left there by an earlier attempt are not
  // assembled into this one.
  TRY(update_state::remove_tree(layout::skill_store_path(data_root, layout::kSkillStagingFolder) / kLegacyStagingSlot));
  return install_skill_packages(data_root, skills, kLegacyStagingSlot, source);
}

Result<void> write_legacy_skill_migration(const fs::path& data_root, std::string_view skill_set_id,
                                          std::string_view baseline_sha256) {
  const fs::path path = conversations_index_path(data_root);
  if (!platform::path_exists(path)) return ok();
  // The index is read as raw bytes and parsed from them, so the receipt's digest covers exactly
  // the bytes that were checked.
  const std::string bytes = TRY(update_state::read_bounded_file(path, update_state::kStateFileLimit));
  const JsonValue index = TRY(base::parse_strict_json(bytes, update_state::kStateFileLimit));
  const JsonList* conversations = TRY(legacy_conversation_list(index));

  std::set<std::string, std::less<>> seen;
  JsonList unpinned;
  for (const JsonValue& conversation : *conversations) {
    // Every conversation, pinned or not, must have a string id. A repeated id fails the whole
    // receipt.
    const std::string_view id = TRY(base::require_string_field(conversation, "id"));
    if (!seen.emplace(id).second) return fail("Duplicate legacy conversation");
    // Unpinned ids are collected in file order.
    if (!conversation_is_pinned(conversation)) unpinned.emplace_back(std::string(id));
  }

  const auto nanos = platform::unix_time_nanos();
  if (!nanos) return fail(update_state::time_error_text());
  const JsonValue receipt = legacy_skill_migration_receipt(base::sha256_hex(bytes), skill_set_id, baseline_sha256,
                                                           std::move(unpinned), *nanos / 1'000'000'000ULL);
  return update_state::write_state_value(legacy_skill_migration_path(data_root), receipt);
}

}  // namespace velmora::update
