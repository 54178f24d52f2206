#include "update/transaction/material.hpp"

#include "update_state/json/accessors.hpp"
#include "update_state/json/base64.hpp"

namespace velmora::update {

using update_state::JsonValue;

Result<std::string> distribution_bytes(const JsonValue& app) {
  std::string_view encoded =
      TRY(update_state::require_string_field(update_state::member_or_null(app, "distribution"), "bytesBase64"));
  return update_state::decode_canonical_base64(encoded);
}

}  // namespace velmora::update
