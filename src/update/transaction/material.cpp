#include "update/transaction/material.hpp"

#include "update_state/json/accessors.hpp"
#include "update_state/json/base64.hpp"

namespace velmora::update {

using update_state::JsonValue;

const JsonValue& member_or_null(const JsonValue& value, const std::string& key) {
  static const JsonValue null_value;
  const JsonValue* found = value.find(key);
  return found != nullptr ? *found : null_value;
}

Result<std::string> distribution_bytes(const JsonValue& app) {
  std::string_view encoded =
      TRY(update_state::require_string_field(member_or_null(app, "distribution"), "bytesBase64"));
  return update_state::decode_canonical_base64(encoded);
}

}  // namespace velmora::update
