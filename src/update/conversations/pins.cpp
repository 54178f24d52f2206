/*
 * Decides which saved conversations are pinned to a skill set and can still resume, and checks
 * that each such pin names a skill set the target catalog lists as compatible.
 * check_conversation_pins reads the index, applies the same version check as the other readers,
 * and stops at the first conversation whose pin is missing, malformed or incompatible.
 */
#include "update/conversations/pins.hpp"

#include <algorithm>

#include "base/json/accessors.hpp"
#include "platform/files/resolved_path.hpp"
#include "update/conversations/index.hpp"
#include "update_state/files/bounded_read.hpp"

namespace velmora::update {

namespace fs = std::filesystem;
using base::JsonValue;

bool conversation_is_pinned(const JsonValue& conversation) {
  // A skillSetId member of any type counts as a pin. Otherwise pinOrigin must be present and
  // differ from the string "none", so a null pinOrigin counts as pinned.
  if (conversation.find("skillSetId") != nullptr) return true;
  const JsonValue* origin = conversation.find("pinOrigin");
  return origin != nullptr && *origin != JsonValue("none");
}

bool conversation_is_resumable(const JsonValue& conversation) {
  // A build object that is not marked finished with exactly true makes the conversation resumable;
  // a missing or false finished both count. Example: build {"finished":true} with no stageHandoff
  // is not resumable.
  const JsonValue* build = conversation.find("build");
  if (build != nullptr && build->is_object()) {
    const JsonValue* finished = build->find("finished");
    if (finished == nullptr || *finished != JsonValue(true)) return true;
  }
  const JsonValue* handoff = conversation.find("stageHandoff");
  return handoff != nullptr && handoff->is_object();
}

Result<void> check_conversation_pins(const fs::path& data_root, const VerifiedTarget& target) {
  const fs::path path = conversations_index_path(data_root);
  if (!platform::path_exists(path)) return ok();
  JsonValue index = TRY(update_state::read_json_file(path));
  if (!supported_index_version(index)) return fail("Unsupported conversation format");
  const JsonValue* conversations = index.find("conversations");
  if (conversations == nullptr || !conversations->is_list()) return fail("Invalid conversations index");
  for (const JsonValue& conversation : conversations->as_list()) {
    // A resumable conversation pinned only through pinOrigin has no skillSetId and fails below.
    if (!conversation_is_pinned(conversation) || !conversation_is_resumable(conversation)) continue;
    const JsonValue* pin = conversation.find("skillSetId");
    if (pin == nullptr || !pin->is_string()) return fail("Missing saved skill pin");
    TRY(base::require_sha256_hex(pin->as_string()));
    // Looked up only for pinned, resumable conversations, so an index with none of them passes
    // even when the catalog lacks compatibleSkillSets.
    const JsonValue* compatible = target.catalog.find("compatibleSkillSets");
    if (compatible == nullptr || !compatible->is_list()) return fail("Missing compatibility");
    const auto& sets = compatible->as_list();
    if (std::find(sets.begin(), sets.end(), *pin) == sets.end())
      return fail("Saved dialog uses incompatible skill set " + pin->as_string());
  }
  return ok();
}

}  // namespace velmora::update
