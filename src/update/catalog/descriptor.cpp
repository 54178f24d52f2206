/*
 * Checks a document against its descriptor pin, size first and then SHA-256, and parses it as
 * strict JSON only after both match.
 */
#include "update/catalog/descriptor.hpp"

#include "base/encoding/sha256.hpp"
#include "base/json/accessors.hpp"
#include "base/json/reader.hpp"
#include "update_state/files/limits.hpp"

namespace velmora::update {

using base::JsonValue;

Result<JsonValue> verify_descriptor(std::string_view bytes, const JsonValue* descriptor) {
  const JsonValue absent;
  // Using an empty value for nullptr makes the field readers fail with their usual missing-field
  // texts.
  const JsonValue& pin = descriptor != nullptr ? *descriptor : absent;
  const std::uint64_t size = TRY(base::require_u64_field(pin, "size", kMaxDescribedSize, false));
  // A 10-byte document pinned at size 11 fails here without being hashed.
  if (bytes.size() != size) return fail("Descriptor size/hash mismatch");
  const std::string digest = base::sha256_hex(bytes);
  const std::string_view expected = TRY(base::require_string_field(pin, "sha256"));
  TRY(base::require_sha256_hex(expected));
  if (digest != expected) return fail("Descriptor size/hash mismatch");
  return base::parse_strict_json(bytes, update_state::kDescriptorLimit);
}

}  // namespace velmora::update
