/*
 * Implements the out-of-line parts of JsonValue: a deep copy, freeing of the owned text, list or
 * object, the throw for a kind mismatch, and kind-by-kind equality. All owned payloads are made
 * and freed through block_pool.
 */
#include "base/json/value.hpp"

#include <variant>

namespace velmora::base {

// The payload bits are copied first, which finishes scalars; for text, list and object the
// borrowed pointer is then replaced by a fresh pool copy, and nested values copy themselves the
// same way.
JsonValue::JsonValue(const JsonValue& other) : kind_(other.kind_), payload_(other.payload_) {
  switch (kind_) {
    case Kind::string: payload_.string = block_pool::make<std::string>(*other.payload_.string); break;
    case Kind::list: payload_.list = block_pool::make<JsonList>(*other.payload_.list); break;
    case Kind::object: payload_.object = block_pool::make<JsonObject>(*other.payload_.object); break;
    default: break;
  }
}

void JsonValue::release() noexcept {
  switch (kind_) {
    case Kind::string: block_pool::destroy(payload_.string); break;
    case Kind::list: block_pool::destroy(payload_.list); break;
    case Kind::object: block_pool::destroy(payload_.object); break;
    default: break;
  }
}

void JsonValue::wrong_kind() { throw std::bad_variant_access(); }

bool operator==(const JsonValue& a, const JsonValue& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case JsonValue::Kind::null: return true;
    case JsonValue::Kind::boolean: return a.payload_.boolean == b.payload_.boolean;
    case JsonValue::Kind::u64: return a.payload_.u64 == b.payload_.u64;
    case JsonValue::Kind::i64: return a.payload_.i64 == b.payload_.i64;
    // Plain double comparison: a NaN built in code never equals itself, and 0.0 equals -0.0.
    case JsonValue::Kind::real: return a.payload_.real == b.payload_.real;
    case JsonValue::Kind::string: return *a.payload_.string == *b.payload_.string;
    case JsonValue::Kind::list: return *a.payload_.list == *b.payload_.list;
    case JsonValue::Kind::object: return *a.payload_.object == *b.payload_.object;
  }
  // Reached only when kind_ holds no enumerator.
  return false;
}

}  // namespace velmora::base
