#pragma once
// The legacy skill migration receipt (<data>/legacy-skill-migration.json):
// which conversations of a replaced legacy release were unpinned when its
// skill set was installed, tied to the exact index bytes it was made from.
//
//   {"baselineSha256","conversationIds","establishedAt","inputSha256",
//    "receiptId","schema":1,"skillSetId"}   (compact, keys in bytewise order)

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json/value.hpp"

namespace velmora::update {

// The receipt identity: sha256_hex of the compact JSON array
// [inputSha256, skillSetId, baselineSha256, conversationIds], the last
// element the id list itself (as given, in its order).
std::string migration_receipt_id(std::string_view input_sha256, std::string_view skill_set_id,
                                 std::string_view baseline_sha256, const base::JsonList& conversation_ids);

// The whole receipt object, its receiptId computed from the other members.
base::JsonValue legacy_skill_migration_receipt(std::string_view input_sha256, std::string_view skill_set_id,
                                               std::string_view baseline_sha256, base::JsonList conversation_ids,
                                               std::uint64_t established_at);

}  // namespace velmora::update
