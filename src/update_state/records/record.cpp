/*
 * Resolves a variant tag to its index in a name table and builds the matching error texts.
 * read_variant_tag is the entry point, and variant_index is the shared linear lookup.
 */
#include "update_state/records/record.hpp"

namespace velmora::update_state {

std::string unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  return "unknown variant `" + std::string(name) + "`, expected " + expected_name_list(names);
}

namespace {

// The first matching name wins; a name absent from the table fails with the unknown-variant text
// listing every expected name.
Result<std::size_t> variant_index(std::string_view name, std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  return fail(unknown_variant(name, names));
}

}  // namespace

Result<std::size_t> read_variant_tag(const base::JsonValue& tag, std::span<const std::string_view> names) {
  if (tag.is_string()) return variant_index(tag.as_string(), names);
  if (tag.is_object()) {
    const auto& object = tag.as_object();
    // For example, {"legacy":null,"x":null} fails here. The name is checked before the payload, so
    // an unknown name is reported ahead of a non-null payload.
    if (object.size() != 1) return fail("invalid value: map, expected map with a single key");
    const auto& [name, payload] = *object.begin();
    const std::size_t index = TRY(variant_index(name, names));
    if (!payload.is_null()) return fail(invalid_type(payload, "unit"));
    return index;
  }
  return fail(invalid_type(tag, "string or map"));
}

}  // namespace velmora::update_state
