#pragma once
// The strict JSON value: null, boolean, number (unsigned 64-bit, negative
// signed 64-bit, or finite double, decided by the literal alone), text, list,
// and object with unique keys ordered by their UTF-8 bytes.
//
// A value is 16 bytes: its kind and an 8-byte payload that is either the
// scalar itself or the one pointer to the text, list or object the value
// owns. A list of numbers therefore costs 16 bytes an element, and freeing a
// tree touches only the texts and containers in it. Copies are deep; a move
// hands the pointer over and leaves null behind.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/json/block_pool.hpp"

namespace velmora::base {

struct JsonValue;
using JsonList = std::vector<JsonValue>;
// std::string's ordering compares as unsigned bytes, and a prefix sorts first:
// exactly the key order the documents are hashed and written in. Its members
// come from the block pool, so a freed object's memory serves the next one.
using JsonObject = std::map<std::string, JsonValue, std::less<std::string>,
                            block_pool::Allocator<std::pair<const std::string, JsonValue>>>;

struct JsonValue {
  enum class Kind : std::uint8_t { null, boolean, u64, i64, real, string, list, object };

  JsonValue() noexcept = default;
  JsonValue(std::nullptr_t) noexcept {}
  JsonValue(bool b) noexcept : kind_(Kind::boolean) { payload_.boolean = b; }
  JsonValue(std::uint64_t u) noexcept : kind_(Kind::u64) { payload_.u64 = u; }
  // Integers: non-negative ones are always held as unsigned, so that a value
  // built in code equals the same value parsed from text.
  JsonValue(int i) noexcept : JsonValue(static_cast<std::int64_t>(i)) {}
  JsonValue(std::int64_t i) noexcept {
    if (i >= 0) {
      kind_ = Kind::u64;
      payload_.u64 = static_cast<std::uint64_t>(i);
    } else {
      kind_ = Kind::i64;
      payload_.i64 = i;
    }
  }
  JsonValue(double d) noexcept : kind_(Kind::real) { payload_.real = d; }
  JsonValue(std::string s) : kind_(Kind::string) { payload_.string = block_pool::make<std::string>(std::move(s)); }
  JsonValue(const char* s) : kind_(Kind::string) { payload_.string = block_pool::make<std::string>(s); }
  JsonValue(JsonList l);
  JsonValue(JsonObject o);

  JsonValue(const JsonValue& other);
  JsonValue(JsonValue&& other) noexcept : kind_(other.kind_), payload_(other.payload_) { other.kind_ = Kind::null; }
  JsonValue& operator=(const JsonValue& other) {
    if (this != &other) {
      JsonValue copy(other);
      swap(copy);
    }
    return *this;
  }
  // Safe when `other` lies inside this value: it is taken before the old
  // content is freed.
  JsonValue& operator=(JsonValue&& other) noexcept {
    JsonValue taken(std::move(other));
    swap(taken);
    return *this;
  }
  ~JsonValue() {
    if (kind_ >= Kind::string) release();
  }

  void swap(JsonValue& other) noexcept {
    std::swap(kind_, other.kind_);
    std::swap(payload_, other.payload_);
  }

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::null; }
  bool is_bool() const { return kind_ == Kind::boolean; }
  bool is_u64() const { return kind_ == Kind::u64; }
  bool is_i64() const { return kind_ == Kind::i64; }
  bool is_double() const { return kind_ == Kind::real; }
  bool is_string() const { return kind_ == Kind::string; }
  bool is_list() const { return kind_ == Kind::list; }
  bool is_object() const { return kind_ == Kind::object; }

  // Typed access; callers test the kind first (another kind throws
  // std::bad_variant_access).
  bool as_bool() const { return expect(Kind::boolean).boolean; }
  std::uint64_t as_u64() const { return expect(Kind::u64).u64; }
  std::int64_t as_i64() const { return expect(Kind::i64).i64; }
  double as_double() const { return expect(Kind::real).real; }
  const std::string& as_string() const { return *expect(Kind::string).string; }
  const JsonList& as_list() const { return *expect(Kind::list).list; }
  JsonList& as_list() { return *expect(Kind::list).list; }
  const JsonObject& as_object() const { return *expect(Kind::object).object; }
  JsonObject& as_object() { return *expect(Kind::object).object; }

  // The member `key` of an object, or nullptr (also when this is no object).
  const JsonValue* find(const std::string& key) const;

  // Equal kind by kind: 1 (unsigned) and 1.0 (float) differ.
  friend bool operator==(const JsonValue& a, const JsonValue& b);

 private:
  union Payload {
    bool boolean;
    std::uint64_t u64;
    std::int64_t i64;
    double real;
    std::string* string;
    JsonList* list;
    JsonObject* object;
  };

  const Payload& expect(Kind kind) const {
    if (kind_ != kind) wrong_kind();
    return payload_;
  }
  [[noreturn]] static void wrong_kind();
  // Frees the text, list or object this value owns.
  void release() noexcept;

  Kind kind_ = Kind::null;
  Payload payload_{.u64 = 0};
};

static_assert(sizeof(JsonValue) == 16);

inline JsonValue::JsonValue(JsonList l) : kind_(Kind::list) {
  payload_.list = block_pool::make<JsonList>(std::move(l));
}
inline JsonValue::JsonValue(JsonObject o) : kind_(Kind::object) {
  payload_.object = block_pool::make<JsonObject>(std::move(o));
}

inline const JsonValue* JsonValue::find(const std::string& key) const {
  if (!is_object()) return nullptr;
  auto it = payload_.object->find(key);
  return it == payload_.object->end() ? nullptr : &it->second;
}

}  // namespace velmora::base
