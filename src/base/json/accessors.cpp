/*
 * Checks members of parsed JSON and fixed-format texts, returning failures as Result. The require_
 * field lookups go through member, which gives null both for a non-object and for an absent key,
 * so each of them treats those cases like a member of the wrong kind.
 */
#include "base/json/accessors.hpp"

#include <string>

namespace velmora::base {
namespace {

// Uppercase A-F is refused, so SHA-256 texts and transaction ids accept only lowercase.
bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

const JsonValue* member(const JsonValue& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const JsonObject& object = value.as_object();
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &it->second;
}

}  // namespace

const JsonValue& member_or_null(const JsonValue& value, const std::string& key) {
  // One default JsonValue, built once and shared, stands in for every absent member.
  static const JsonValue null_value;
  const JsonValue* found = value.find(key);
  return found != nullptr ? *found : null_value;
}

Result<std::string_view> require_string_field(const JsonValue& value, std::string_view key) {
  const JsonValue* found = member(value, key);
  if (found == nullptr || !found->is_string()) return fail("Missing string: " + std::string(key));
  return std::string_view(found->as_string());
}

Result<std::uint64_t> require_u64_field(const JsonValue& value, std::string_view key, std::uint64_t maximum,
                                        bool zero_allowed) {
  const JsonValue* found = member(value, key);
  // Example: with maximum 10 and zero not allowed, 0 and 11 fail and 10 passes; a member not held
  // as unsigned fails on the kind check first.
  if (found == nullptr || !found->is_u64() || found->as_u64() > maximum || (found->as_u64() == 0 && !zero_allowed))
    return fail("Invalid number: " + std::string(key));
  return found->as_u64();
}

Result<std::string_view> require_sha256_hex(std::string_view text) {
  if (text.size() != 64) return fail("Invalid SHA256");
  for (char c : text)
    if (!is_lower_hex(c)) return fail("Invalid SHA256");
  return text;
}

bool is_transaction_id(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Dashes at 8, 13, 18 and 23 split the 36 characters into 8-4-4-4-12 hex digits.
    bool dash_position = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_position ? text[i] != '-' : !is_lower_hex(text[i])) return false;
  }
  return true;
}

}  // namespace velmora::base
