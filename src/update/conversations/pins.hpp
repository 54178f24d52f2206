#pragma once
// The backend's saved conversations (<data>/conversations.json) as far as the
// updater reads them: a conversation that can still be resumed and is pinned
// to a skill set must keep a skill set that the new release accepts.

#include <filesystem>

#include "base/json/value.hpp"
#include "core/result.hpp"
#include "update/verification/verified_target.hpp"

namespace velmora::update {

// Pinned: a `skillSetId` member of any value, or a `pinOrigin` other than the
// text "none".
bool conversation_is_pinned(const base::JsonValue& conversation);
// Resumable: a `build` object whose `finished` is not true, or a
// `stageHandoff` object.
bool conversation_is_resumable(const base::JsonValue& conversation);

// Every pinned, resumable conversation must pin a set listed in the target
// catalog's compatibleSkillSets. No conversations.json passes. Texts: the
// state-file reader's, "Unsupported conversation format", "Invalid
// conversations index", "Missing saved skill pin", "Invalid SHA256",
// "Missing compatibility", "Saved dialog uses incompatible skill set {id}".
// Changes nothing.
Result<void> check_conversation_pins(const std::filesystem::path& data_root, const VerifiedTarget& target);

}  // namespace velmora::update
