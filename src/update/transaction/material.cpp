/*
 * Decodes the distribution.json bytes that an application descriptor carries as canonical base64.
 * An absent `distribution` member reaches the field check as null.
 */
#include "update/transaction/material.hpp"

#include "base/encoding/base64.hpp"
#include "base/json/accessors.hpp"

namespace velmora::update {

using base::JsonValue;

Result<std::string> distribution_bytes(const JsonValue& app) {
  std::string_view encoded = TRY(base::require_string_field(base::member_or_null(app, "distribution"), "bytesBase64"));
  return base::decode_canonical_base64(encoded);
}

}  // namespace velmora::update
