#pragma once
// The strict JSON value: null, boolean, number (unsigned 64-bit, negative
// signed 64-bit, or finite double, decided by the literal alone), text, list,
// and object with unique keys ordered by their UTF-8 bytes.

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace velmora::update_state {

struct JsonValue;
using JsonList = std::vector<JsonValue>;
// std::string's ordering compares as unsigned bytes, and a prefix sorts first:
// exactly the key order the documents are hashed and written in.
using JsonObject = std::map<std::string, JsonValue>;

struct JsonValue {
  using Storage =
      std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, JsonList, JsonObject>;
  Storage data = nullptr;

  JsonValue() = default;
  JsonValue(std::nullptr_t) {}
  JsonValue(bool b) : data(b) {}
  JsonValue(std::uint64_t u) : data(u) {}
  // Integers: non-negative ones are always held as unsigned, so that a value
  // built in code equals the same value parsed from text.
  JsonValue(int i) : JsonValue(static_cast<std::int64_t>(i)) {}
  JsonValue(std::int64_t i) {
    if (i >= 0)
      data = static_cast<std::uint64_t>(i);
    else
      data = i;
  }
  JsonValue(double d) : data(d) {}
  JsonValue(std::string s) : data(std::move(s)) {}
  JsonValue(const char* s) : data(std::string(s)) {}
  JsonValue(JsonList l) : data(std::move(l)) {}
  JsonValue(JsonObject o) : data(std::move(o)) {}

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(data); }
  bool is_bool() const { return std::holds_alternative<bool>(data); }
  bool is_u64() const { return std::holds_alternative<std::uint64_t>(data); }
  bool is_i64() const { return std::holds_alternative<std::int64_t>(data); }
  bool is_double() const { return std::holds_alternative<double>(data); }
  bool is_string() const { return std::holds_alternative<std::string>(data); }
  bool is_list() const { return std::holds_alternative<JsonList>(data); }
  bool is_object() const { return std::holds_alternative<JsonObject>(data); }

  // Typed access; callers test the kind first.
  bool as_bool() const { return std::get<bool>(data); }
  std::uint64_t as_u64() const { return std::get<std::uint64_t>(data); }
  std::int64_t as_i64() const { return std::get<std::int64_t>(data); }
  double as_double() const { return std::get<double>(data); }
  const std::string& as_string() const { return std::get<std::string>(data); }
  const JsonList& as_list() const { return std::get<JsonList>(data); }
  JsonList& as_list() { return std::get<JsonList>(data); }
  const JsonObject& as_object() const { return std::get<JsonObject>(data); }
  JsonObject& as_object() { return std::get<JsonObject>(data); }

  // The member `key` of an object, or nullptr (also when this is no object).
  const JsonValue* find(const std::string& key) const {
    if (!is_object()) return nullptr;
    auto it = as_object().find(key);
    return it == as_object().end() ? nullptr : &it->second;
  }

  // Equal kind by kind: 1 (unsigned) and 1.0 (float) differ.
  friend bool operator==(const JsonValue&, const JsonValue&) = default;
};

}  // namespace velmora::update_state
