/*
 * Builds the legacy skill migration receipt. The receipt id is the SHA-256 hex of the compact JSON
 * of an ordered four-element array of the inputs. The receipt object carries that id beside the
 * same inputs and the time it was established.
 */
#include "update/conversations/receipt.hpp"

#include "base/encoding/sha256.hpp"
#include "base/json/writer.hpp"

namespace velmora::update {

using base::JsonList;
using base::JsonObject;
using base::JsonValue;

std::string migration_receipt_id(std::string_view input_sha256, std::string_view skill_set_id,
                                 std::string_view baseline_sha256, const JsonList& conversation_ids) {
  // Array order fixes the identity: swapping the skill-set id and a digest, or reordering the id
  // list, gives another receiptId.
  const JsonValue identity(JsonList{JsonValue(std::string(input_sha256)), JsonValue(std::string(skill_set_id)),
                                    JsonValue(std::string(baseline_sha256)), JsonValue(conversation_ids)});
  return base::sha256_hex(base::write_json(identity));
}

JsonValue legacy_skill_migration_receipt(std::string_view input_sha256, std::string_view skill_set_id,
                                         std::string_view baseline_sha256, JsonList conversation_ids,
                                         std::uint64_t established_at) {
  // Computed first, while conversation_ids still holds the list; it is moved into the object
  // below.
  std::string receipt_id = migration_receipt_id(input_sha256, skill_set_id, baseline_sha256, conversation_ids);
  JsonObject receipt;
  receipt.emplace("baselineSha256", std::string(baseline_sha256));
  receipt.emplace("conversationIds", std::move(conversation_ids));
  receipt.emplace("establishedAt", established_at);
  receipt.emplace("inputSha256", std::string(input_sha256));
  receipt.emplace("receiptId", std::move(receipt_id));
  receipt.emplace("schema", std::uint64_t{1});
  receipt.emplace("skillSetId", std::string(skill_set_id));
  return JsonValue(std::move(receipt));
}

}  // namespace velmora::update
