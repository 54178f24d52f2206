#pragma once
// A member of a parsed JSON object as a value, an absent member (or a value
// that is no object) counting as null: the form in which the recovery
// compares members and hands them to checks that refuse null themselves.

#include <string>

#include "update_state/json/value.hpp"

namespace velmora::update_recovery {

inline update_state::JsonValue member_or_null(const update_state::JsonValue& value, const std::string& key) {
  const update_state::JsonValue* member = value.find(key);
  return member != nullptr ? *member : update_state::JsonValue();
}

}  // namespace velmora::update_recovery
