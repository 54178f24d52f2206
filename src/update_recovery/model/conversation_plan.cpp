/*
 * Plans and checks the conversation side of a recovery. plan_conversation_migration reads the
 * profile's conversation index strictly and collects each conversation's pin. It then applies a
 * migration receipt already on disk, or builds a new one from the legacy expectation. Finally it
 * requires every unfinished conversation to carry a pin the target catalog lists as compatible,
 * verifying saved sets that neither a proof nor the legacy expectation publishes.
 * check_conversation_input later confirms that the index bytes still match the hash the plan
 * recorded.
 */
#include "update_recovery/model/conversation_plan.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>

#include "base/encoding/sha256.hpp"
#include "base/json/accessors.hpp"
#include "base/json/reader.hpp"
#include "platform/files/resolved_path.hpp"
#include "update/conversations/index.hpp"
#include "update/conversations/pins.hpp"
#include "update/conversations/receipt.hpp"
#include "update_recovery/copy/skill_store_staging.hpp"
#include "update_recovery/files/bound_files.hpp"
#include "update_recovery/files/bound_root.hpp"
#include "update_recovery/model/consistency_checks.hpp"
#include "update_state/files/bounded_read.hpp"
#include "update_state/files/layout.hpp"
#include "update_state/files/limits.hpp"
#include "update_state/files/reparse.hpp"

namespace velmora::update_recovery {

namespace fs = std::filesystem;
namespace layout = update_state::layout;
using base::JsonList;
using base::JsonValue;
using base::member_or_null;
using update_state::ProfilePlan;

namespace {

// Latest moment a receipt may claim: year 275,760, as far as the clock of
// the application that reads it goes.
constexpr std::uint64_t kMaxEstablishedAt = 8'640'000'000'000;

// value points into the parsed index, which must outlive the map; pin is the authenticated skill
// set, from the index or from a receipt; unfinished comes from conversation_is_resumable.
struct Conversation {
  const JsonValue* value = nullptr;
  std::optional<std::string> pin;
  bool unfinished = false;
};

// Conversations by id: the order in which pins are checked.
using Conversations = std::map<std::string, Conversation, std::less<>>;

// The parsed conversations, plus the unpinned ids kept as JSON strings so that they can feed a new
// receipt.
struct Index {
  Conversations conversations;
  JsonList unpinned;  // ids without a pin, in index order
};

// "build" and "stageHandoff" may be absent, null or an object.
Result<void> require_object_or_null(const JsonValue& conversation, const std::string& name) {
  // Only a present member that is neither null nor an object is refused.
  const JsonValue* member = conversation.find(name);
  if (member != nullptr && !member->is_null() && !member->is_object()) return fail("Invalid conversation " + name);
  return ok();
}

Result<Index> read_conversations(const JsonList& list) {
  Index index;
  for (const JsonValue& value : list) {
    const std::string_view id = TRY(base::require_string_field(value, "id"));
    // Empty and repeated ids fail; the lookup has to run before this id is inserted below.
    if (id.empty() || index.conversations.contains(id)) return fail("Invalid or duplicate conversation id");
    // The timestamps must be strings; their text is not examined here.
    TRY(base::require_string_field(value, "createdAt"));
    TRY(base::require_string_field(value, "updatedAt"));
    TRY(require_object_or_null(value, "build"));
    TRY(require_object_or_null(value, "stageHandoff"));

    Conversation conversation{&value, std::nullopt, update::conversation_is_resumable(value)};
    if (const JsonValue* pin = value.find("skillSetId")) {
      if (!pin->is_string()) return fail("Invalid saved skill pin");
      // A present skillSetId must be SHA-256 hex text; anything else fails rather than counting as
      // unpinned.
      conversation.pin = std::string(TRY(base::require_sha256_hex(pin->as_string())));
    }
    const JsonValue* origin = value.find("pinOrigin");
    if (origin != nullptr && !origin->is_string()) return fail("Invalid pin origin");
    if (!conversation.pin) {
      // Without a pin, pinOrigin may only be absent or "none". For example, "legacy-baseline"
      // without a skillSetId fails.
      if (origin != nullptr && origin->as_string() != "none") return fail("Missing saved skill pin");
      index.unpinned.emplace_back(std::string(id));
    }
    index.conversations.emplace(std::string(id), conversation);
  }
  return index;
}

Result<void> check_active_conversation(const JsonValue& index, const Conversations& conversations) {
  const JsonValue* active = index.find("activeConversationId");
  // A null active id passes; an absent one, or one naming no listed conversation, fails.
  if (active != nullptr && active->is_null()) return ok();
  if (active != nullptr && active->is_string() && conversations.contains(active->as_string())) return ok();
  return fail("Invalid active conversation id");
}

// The four digests, each checked as SHA-256 hex, and the receipt's conversation ids.
struct StoredReceipt {
  std::string inputSha256;
  std::string skillSetId;
  std::string baselineSha256;
  std::string receiptId;
  std::set<std::string> ids;  // bytewise order, the order in which they are checked
};

Result<StoredReceipt> read_receipt(const fs::path& path, const update::ProofMap& proofs) {
  const JsonValue receipt = TRY(update_state::read_json_file(path));
  const JsonValue* schema = receipt.find("schema");
  // Only schema 1, stored as an unsigned integer, is read.
  if (schema == nullptr || !schema->is_u64() || schema->as_u64() != 1) return fail("Invalid migration receipt schema");
  StoredReceipt stored;
  for (auto [key, field] :
       {std::pair{"inputSha256", &stored.inputSha256}, std::pair{"skillSetId", &stored.skillSetId},
        std::pair{"baselineSha256", &stored.baselineSha256}, std::pair{"receiptId", &stored.receiptId}}) {
    const std::string_view text = TRY(base::require_string_field(receipt, key));
    *field = std::string(TRY(base::require_sha256_hex(text)));
  }
  // establishedAt must be an unsigned integer no later than kMaxEstablishedAt.
  TRY(base::require_u64_field(receipt, "establishedAt", kMaxEstablishedAt, true));
  const JsonValue* ids = receipt.find("conversationIds");
  if (ids == nullptr || !ids->is_list()) return fail("Invalid migration ids");
  for (const JsonValue& id : ids->as_list()) {
    if (!id.is_string()) return fail("Invalid migration id");
    // A repeated id fails instead of collapsing silently into the set.
    if (!stored.ids.insert(id.as_string()).second) return fail("Duplicate migration id");
  }
  // The receipt id is recomputed from the three digests and the id list in the file's own order,
  // so an edit to any of them breaks the match.
  if (update::migration_receipt_id(stored.inputSha256, stored.skillSetId, stored.baselineSha256, ids->as_list()) !=
      stored.receiptId)
    return fail("Invalid migration receipt identity");
  // The baseline must be a proven one, and it must map to this same skill set.
  const auto proven = proofs.find(stored.baselineSha256);
  if (proven == proofs.end() || proven->second != stored.skillSetId)
    return fail("Migration receipt has no trusted baseline/set");
  return stored;
}

// A receipt the application already applied to the index: the conversations
// it names that still exist must carry exactly its pin.
Result<void> check_applied_receipt(const JsonValue& applied, const StoredReceipt& receipt,
                                   const Conversations& conversations) {
  // A missing applied baseline counts as null and so never equals the stored one.
  if (member_or_null(applied, "baselineSha256") != JsonValue(receipt.baselineSha256))
    return fail("Conflicting applied migration baseline");
  for (const std::string& id : receipt.ids) {
    const auto found = conversations.find(id);
    // Conversations deleted since the receipt was applied are skipped.
    if (found == conversations.end()) continue;
    const JsonValue& conversation = *found->second.value;
    if (member_or_null(conversation, "skillSetId") != JsonValue(receipt.skillSetId) ||
        member_or_null(conversation, "pinOrigin") != JsonValue("legacy-baseline") ||
        member_or_null(conversation, "legacyBaselineHash") != JsonValue(receipt.baselineSha256))
      return fail("Conflicting applied migration pins");
  }
  return ok();
}

// A receipt not yet applied pins the unpinned conversations it names.
Result<void> apply_pending_receipt(const StoredReceipt& receipt, const std::string& index_sha,
                                   Conversations& conversations) {
  // A pending receipt only holds for the exact index bytes it was written against.
  if (receipt.inputSha256 != index_sha) return fail("Migration input changed");
  for (const std::string& id : receipt.ids) {
    const auto found = conversations.find(id);
    if (found == conversations.end()) return fail("Foreign migration conversation");
    // Whether a conversation is pinned is judged from its raw index entry, not from the pins
    // collected so far.
    if (update::conversation_is_pinned(*found->second.value)) return fail("Migration would replace an existing pin");
    found->second.pin = receipt.skillSetId;
  }
  return ok();
}

}  // namespace

Result<ProfilePlan> plan_conversation_migration(const fs::path& profile_source, const update::VerifiedTarget& target,
                                                const std::optional<LegacyExpectation>& legacy,
                                                const update::ProofMap& proofs, std::uint64_t now) {
  // Reparse points in the profile path are refused before anything is read.
  TRY(update_state::reject_reparse_path(profile_source));
  const fs::path index_path = update::conversations_index_path(profile_source);
  const fs::path receipt_path = update::legacy_skill_migration_path(profile_source);
  // No index means nothing to plan, but a receipt without an index is inconsistent.
  if (!platform::path_exists(index_path)) {
    if (platform::path_exists(receipt_path)) return fail("Migration receipt has no conversation index");
    return ProfilePlan{};
  }

  // The plan's indexSha is the hash of these exact bytes.
  const std::string bytes = TRY(update_state::read_bounded_file(index_path, update_state::kStateFileLimit));
  const JsonValue index = TRY(base::parse_strict_json(bytes, update_state::kStateFileLimit));
  if (!update::supported_index_version(index)) return fail("Unsupported conversation format");
  const JsonValue* list = index.find("conversations");
  if (list == nullptr || !list->is_list()) return fail("Invalid conversations index");
  Index read = TRY(read_conversations(list->as_list()));
  Conversations& conversations = read.conversations;
  TRY(check_active_conversation(index, conversations));

  ProfilePlan plan;
  plan.indexSha = base::sha256_hex(bytes);
  // Without a receipt on disk and with a legacy expectation, every unpinned conversation takes the
  // legacy set and a new receipt is built over them. Without an expectation nothing is pinned
  // here.
  if (!platform::path_exists(receipt_path)) {
    if (legacy) {
      TRY(base::require_sha256_hex(legacy->skillSetId));
      TRY(base::require_sha256_hex(legacy->referenceDigest));
      // The lookup cannot miss: every unpinned id was inserted into the map while it was read.
      for (const JsonValue& id : read.unpinned) conversations.find(id.as_string())->second.pin = legacy->skillSetId;
      plan.receipt = update::legacy_skill_migration_receipt(*plan.indexSha, legacy->skillSetId, legacy->referenceDigest,
                                                            std::move(read.unpinned), now);
    }
  } else {
    const StoredReceipt receipt = TRY(read_receipt(receipt_path, proofs));
    // A missing member on either side counts as null.
    const JsonValue applied = member_or_null(index, "legacySkillMigration");
    // A receipt whose id the index already names under legacySkillMigration counts as applied; any
    // other is still pending.
    if (member_or_null(applied, "receiptId") == JsonValue(receipt.receiptId))
      TRY(check_applied_receipt(applied, receipt, conversations));
    else
      TRY(apply_pending_receipt(receipt, *plan.indexSha, conversations));
    // An existing receipt must agree with the legacy expectation when there is one.
    if (legacy && (receipt.skillSetId != legacy->skillSetId || receipt.baselineSha256 != legacy->referenceDigest))
      return fail("Conflicting legacy migration receipt");
  }

  // The catalog's compatible sets are required even when no conversation is unfinished.
  const JsonValue* compatible = target.catalog.find("compatibleSkillSets");
  if (compatible == nullptr || !compatible->is_list()) return fail("Missing compatibility");
  const JsonList& sets = compatible->as_list();
  std::set<std::string> required;
  // Map order makes the failure reported that of the bytewise-first conversation id.
  for (const auto& [id, conversation] : conversations) {
    if (!conversation.unfinished) continue;
    if (!conversation.pin) return fail("Unfinished dialog has no authenticated skill pin: " + id);
    const std::string& pin = *conversation.pin;
    if (std::find(sets.begin(), sets.end(), JsonValue(pin)) == sets.end())
      return fail("Saved dialog uses incompatible skill set " + pin);
    // A set checked once needs no second look: nothing here changes it.
    if (!required.insert(pin).second) continue;
    // A set published by this transaction, either the legacy set or one a proof names, is not
    // looked for in the profile; any other must pass verify_saved_skill_set.
    const bool published = (legacy && pin == legacy->skillSetId) ||
                           std::any_of(proofs.begin(), proofs.end(), [&](const auto& p) { return p.second == pin; });
    if (!published) TRY(verify_saved_skill_set(profile_source, pin));
  }
  // Each needed set is listed once, in bytewise order.
  plan.requiredSets.assign(required.begin(), required.end());
  return plan;
}

Result<void> check_conversation_input(const update::UpdaterContext& context,
                                      const update_state::RecoveryIntent& intent) {
  // The profile is located and bound by its recorded identity before its index is read through
  // that binding.
  const fs::path profile = TRY(locate_recovery_profile(context, intent));
  BoundRoot root = TRY(bind_root(profile, intent.dataIdentity));
  const std::optional<std::string> bytes =
      TRY(read_bound_metadata(root, layout::kConversationsFile, kBoundMetadataLimit));
  const std::optional<std::string>& planned = intent.profile.indexSha;
  // With a planned hash the file must exist and hash to it, and without one the file must still be
  // absent. For example, an index that appeared after a plan without indexSha fails.
  const bool unchanged = planned ? bytes && base::sha256_hex(*bytes) == *planned : !bytes;
  if (!unchanged) return fail("Conversation input changed during installer transaction");
  return ok();
}

}  // namespace velmora::update_recovery
