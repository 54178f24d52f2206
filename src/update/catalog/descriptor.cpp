#include "update/catalog/descriptor.hpp"

#include "update_state/json/accessors.hpp"
#include "update_state/json/limits.hpp"
#include "update_state/json/reader.hpp"
#include "update_state/json/sha256.hpp"

namespace velmora::update {

using update_state::JsonValue;

Result<JsonValue> verify_descriptor(std::string_view bytes, const JsonValue* descriptor) {
  const JsonValue absent;
  const JsonValue& pin = descriptor != nullptr ? *descriptor : absent;
  const std::uint64_t size = TRY(update_state::require_u64_field(pin, "size", kMaxDescribedSize, false));
  if (bytes.size() != size) return fail("Descriptor size/hash mismatch");
  const std::string digest = update_state::sha256_hex(bytes);
  const std::string_view expected = TRY(update_state::require_string_field(pin, "sha256"));
  TRY(update_state::require_sha256_hex(expected));
  if (digest != expected) return fail("Descriptor size/hash mismatch");
  return update_state::parse_strict_json(bytes, update_state::kDescriptorLimit);
}

}  // namespace velmora::update
