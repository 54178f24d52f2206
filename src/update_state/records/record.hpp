#pragma once
// The state record machinery. A record is a plain struct plus one table that
// names its fields in declaration order: the JSON key, whether the field may
// be missing, and the struct member it fills. From that table come the reader
// (object form and array form, with the exact error texts users see), the
// compact writer (fields in declaration order), the JSON value form and the
// depth check that keeps every written record readable.
//
// Declaring a record:
//
//   struct Pair { std::uint32_t pid = 0; std::uint64_t created = 0; };
//   template <> struct RecordSpec<Pair> {
//     static constexpr std::string_view name = "Pair";   // "struct Pair"
//     static constexpr UnknownKeys unknown_keys = UnknownKeys::reject;
//     static constexpr std::array fields = {
//         field<&Pair::pid>("pid"), field<&Pair::created>("created")};
//   };
//
// Member kinds and how they read and write:
//   std::string                 text
//   std::optional<std::string>  optional text (null when absent)
//   bool                        boolean
//   std::uint32_t, std::uint64_t unsigned integers
//   JsonValue                   any JSON value, null included
//   std::optional<JsonValue>    optional JSON value (null reads as absent)
//   std::vector<T>              list of records or of texts
//   a record with a RecordSpec  nested record
// A type with a FieldCodec specialization of its own (a variant record, for
// example) can stand as a member too.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json/reader.hpp"
#include "base/json/value.hpp"
#include "base/json/writer.hpp"
#include "core/result.hpp"
#include "update_state/files/limits.hpp"
#include "update_state/records/describe.hpp"

namespace velmora::update_state {

enum class UnknownKeys { ignore, reject };

// How a field may be missing:
//   required:  missing in either form is an error;
//   optional:  a missing key in the object form leaves the field absent, but
//              the array form still needs its element (which may be null);
//   defaulted: missing in the object form or at the tail of the array form
//              leaves the member's default.
enum class Presence { required, optional, defaulted };

// Written form of a field: always, or left out when its list is empty.
enum class Omit { never, when_empty };

template <class R>
struct RecordSpec;  // specialised once per record

template <class T>
concept Record = requires {
  RecordSpec<T>::name;
  RecordSpec<T>::fields;
};

// "invalid type: {unexpected}, expected {what}"
inline std::string invalid_type(const base::JsonValue& value, std::string_view what) {
  return "invalid type: " + describe_unexpected(value) + ", expected " + std::string(what);
}

// How one member kind reads from, writes to and converts into JSON.
template <class T>
struct FieldCodec;

template <class R>
Result<R> read_record(const base::JsonValue& value);
template <class R>
void write_record(const R& record, std::string& out);
template <class R>
base::JsonValue record_to_value(const R& record);
template <class R>
bool record_depth_ok(const R& record, std::size_t level);

// A scalar standing at `level` can be read back when the level is allowed.
inline bool scalar_depth_ok(std::size_t level) { return level <= base::kMaxJsonDepth; }

template <>
struct FieldCodec<std::string> {
  static Result<std::string> read(const base::JsonValue& v) {
    if (!v.is_string()) return fail(invalid_type(v, "a string"));
    return v.as_string();
  }
  static void write(const std::string& s, std::string& out) { base::append_json_string(out, s); }
  static base::JsonValue to_value(const std::string& s) { return base::JsonValue(s); }
  static bool depth_ok(const std::string&, std::size_t level) { return scalar_depth_ok(level); }
};

template <>
struct FieldCodec<bool> {
  static Result<bool> read(const base::JsonValue& v) {
    if (!v.is_bool()) return fail(invalid_type(v, "a boolean"));
    return v.as_bool();
  }
  static void write(bool b, std::string& out) { out += b ? "true" : "false"; }
  static base::JsonValue to_value(bool b) { return base::JsonValue(b); }
  static bool depth_ok(bool, std::size_t level) { return scalar_depth_ok(level); }
};

// Unsigned integers: a negative or too large integer is an invalid value, a
// float (even 1.0) or any other kind an invalid type.
template <class U>
struct UnsignedCodec {
  static constexpr std::string_view type_name = sizeof(U) == 4 ? "u32" : "u64";
  static Result<U> read(const base::JsonValue& v) {
    if (v.is_u64()) {
      if (v.as_u64() > static_cast<std::uint64_t>(static_cast<U>(-1)))
        return fail("invalid value: integer `" + std::to_string(v.as_u64()) + "`, expected " + std::string(type_name));
      return static_cast<U>(v.as_u64());
    }
    if (v.is_i64())
      return fail("invalid value: integer `" + std::to_string(v.as_i64()) + "`, expected " + std::string(type_name));
    return fail(invalid_type(v, type_name));
  }
  static void write(U n, std::string& out) { out += std::to_string(n); }
  static base::JsonValue to_value(U n) { return base::JsonValue(static_cast<std::uint64_t>(n)); }
  static bool depth_ok(U, std::size_t level) { return scalar_depth_ok(level); }
};
template <>
struct FieldCodec<std::uint32_t> : UnsignedCodec<std::uint32_t> {};
template <>
struct FieldCodec<std::uint64_t> : UnsignedCodec<std::uint64_t> {};

template <>
struct FieldCodec<base::JsonValue> {
  static Result<base::JsonValue> read(const base::JsonValue& v) { return v; }
  static void write(const base::JsonValue& v, std::string& out) { base::append_json(out, v); }
  static base::JsonValue to_value(const base::JsonValue& v) { return v; }
  static bool depth_ok(const base::JsonValue& v, std::size_t level) { return base::json_depth_ok(v, level); }
};

// Optional values: null reads as absent, absent writes as null.
template <class T>
struct FieldCodec<std::optional<T>> {
  static Result<std::optional<T>> read(const base::JsonValue& v) {
    if (v.is_null()) return std::optional<T>();
    return std::optional<T>(TRY(FieldCodec<T>::read(v)));
  }
  static void write(const std::optional<T>& o, std::string& out) {
    if (o)
      FieldCodec<T>::write(*o, out);
    else
      out += "null";
  }
  static base::JsonValue to_value(const std::optional<T>& o) {
    return o ? FieldCodec<T>::to_value(*o) : base::JsonValue();
  }
  static bool depth_ok(const std::optional<T>& o, std::size_t level) {
    return o ? FieldCodec<T>::depth_ok(*o, level) : scalar_depth_ok(level);
  }
};

// Lists: the first failing element's error is returned unchanged.
template <class T>
struct FieldCodec<std::vector<T>> {
  static Result<std::vector<T>> read(const base::JsonValue& v) {
    if (!v.is_list()) return fail(invalid_type(v, "a sequence"));
    std::vector<T> items;
    items.reserve(v.as_list().size());
    for (const auto& element : v.as_list()) items.push_back(TRY(FieldCodec<T>::read(element)));
    return items;
  }
  static void write(const std::vector<T>& items, std::string& out) {
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out += ',';
      FieldCodec<T>::write(items[i], out);
    }
    out += ']';
  }
  static base::JsonValue to_value(const std::vector<T>& items) {
    base::JsonList list;
    list.reserve(items.size());
    for (const auto& item : items) list.push_back(FieldCodec<T>::to_value(item));
    return base::JsonValue(std::move(list));
  }
  static bool depth_ok(const std::vector<T>& items, std::size_t level) {
    if (!scalar_depth_ok(level)) return false;
    for (const auto& item : items)
      if (!FieldCodec<T>::depth_ok(item, level + 1)) return false;
    return true;
  }
};

// Nested records use their own table.
template <Record T>
struct FieldCodec<T> {
  static Result<T> read(const base::JsonValue& v) { return read_record<T>(v); }
  static void write(const T& r, std::string& out) { write_record(r, out); }
  static base::JsonValue to_value(const T& r) { return record_to_value(r); }
  static bool depth_ok(const T& r, std::size_t level) { return record_depth_ok(r, level); }
};

// One row of a record's field table.
template <class R>
struct Field {
  std::string_view key;
  Presence presence = Presence::required;
  Result<void> (*read)(R&, const base::JsonValue&) = nullptr;
  void (*write)(const R&, std::string&) = nullptr;
  base::JsonValue (*to_value)(const R&) = nullptr;
  bool (*depth_ok)(const R&, std::size_t level) = nullptr;
  bool (*omitted)(const R&) = nullptr;  // left out of the written form when true
};

template <class M>
struct MemberPointer;
template <class R, class T>
struct MemberPointer<T R::*> {
  using record = R;
  using type = T;
};

// A table row for the member `Member`, read and written by its kind.
template <auto Member, Omit omit = Omit::never>
constexpr Field<typename MemberPointer<decltype(Member)>::record> field(std::string_view key,
                                                                        Presence presence = Presence::required) {
  using R = typename MemberPointer<decltype(Member)>::record;
  using T = typename MemberPointer<decltype(Member)>::type;
  Field<R> f;
  f.key = key;
  f.presence = presence;
  f.read = [](R& r, const base::JsonValue& v) -> Result<void> {
    r.*Member = TRY(FieldCodec<T>::read(v));
    return ok();
  };
  f.write = [](const R& r, std::string& out) { FieldCodec<T>::write(r.*Member, out); };
  f.to_value = [](const R& r) { return FieldCodec<T>::to_value(r.*Member); };
  f.depth_ok = [](const R& r, std::size_t level) { return FieldCodec<T>::depth_ok(r.*Member, level); };
  if constexpr (omit == Omit::when_empty) f.omitted = [](const R& r) { return (r.*Member).empty(); };
  return f;
}

template <Record R>
constexpr std::size_t field_count() {
  return RecordSpec<R>::fields.size();
}

// The record's keys in declaration order (for "unknown field" texts).
template <Record R>
constexpr std::array<std::string_view, field_count<R>()> field_keys() {
  std::array<std::string_view, field_count<R>()> keys{};
  for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = RecordSpec<R>::fields[i].key;
  return keys;
}

// "struct Committed"
template <Record R>
std::string record_expected_text() {
  return "struct " + std::string(RecordSpec<R>::name);
}

// Reads the object form member by member. Readers of strict JSON feed it the
// members of a parsed object in key order (read_record does); a reader that
// sees members in document order, where a key may repeat, feeds them in that
// order and gets "duplicate field" for a repeated field key.
template <Record R>
class RecordObjectReader {
 public:
  Result<void> member(std::string_view key, const base::JsonValue& value) {
    const auto& fields = RecordSpec<R>::fields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key != key) continue;
      if (seen_[i]) return fail("duplicate field `" + std::string(key) + "`");
      seen_[i] = true;
      return fields[i].read(record_, value);
    }
    if (RecordSpec<R>::unknown_keys == UnknownKeys::reject) {
      static constexpr auto keys = field_keys<R>();
      return fail("unknown field `" + std::string(key) + "`, expected " + expected_name_list(keys));
    }
    return ok();  // ignored without looking at the value
  }

  // After the last member: the first missing required field in declaration
  // order fails; missing optional and defaulted fields keep their defaults.
  Result<R> finish() && {
    const auto& fields = RecordSpec<R>::fields;
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (!seen_[i] && fields[i].presence == Presence::required)
        return fail("missing field `" + std::string(fields[i].key) + "`");
    return std::move(record_);
  }

 private:
  R record_{};
  std::array<bool, field_count<R>()> seen_{};
};

// The array form: element i is field i; defaulted fields may be missing at
// the tail; surplus elements fail after every field has been read.
template <Record R>
Result<R> read_record_array(const base::JsonList& elements) {
  const auto& fields = RecordSpec<R>::fields;
  R record{};
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i < elements.size()) {
      TRY(fields[i].read(record, elements[i]));
    } else if (fields[i].presence != Presence::defaulted) {
      return fail("invalid length " + std::to_string(i) + ", expected " + record_expected_text<R>() + " with " +
                  std::to_string(fields.size()) + " elements");
    }
  }
  if (elements.size() > fields.size())
    return fail("invalid length " + std::to_string(elements.size()) + ", expected fewer elements in array");
  return record;
}

template <class R>
Result<R> read_record(const base::JsonValue& value) {
  if (value.is_object()) {
    RecordObjectReader<R> reader;
    for (const auto& [key, member] : value.as_object()) TRY(reader.member(key, member));
    return std::move(reader).finish();
  }
  if (value.is_list()) return read_record_array<R>(value.as_list());
  return fail(invalid_type(value, record_expected_text<R>()));
}

template <class R>
void write_record(const R& record, std::string& out) {
  out += '{';
  bool first = true;
  for (const auto& f : RecordSpec<R>::fields) {
    if (f.omitted && f.omitted(record)) continue;
    if (!first) out += ',';
    first = false;
    base::append_json_string(out, f.key);
    out += ':';
    f.write(record, out);
  }
  out += '}';
}

template <class R>
base::JsonValue record_to_value(const R& record) {
  base::JsonObject object;
  for (const auto& f : RecordSpec<R>::fields) {
    if (f.omitted && f.omitted(record)) continue;
    object.emplace(std::string(f.key), f.to_value(record));
  }
  return base::JsonValue(std::move(object));
}

// True when the record, standing at `level` of a document, holds no value
// deeper than a reader accepts.
template <class R>
bool record_depth_ok(const R& record, std::size_t level) {
  if (!scalar_depth_ok(level)) return false;
  for (const auto& f : RecordSpec<R>::fields) {
    if (f.omitted && f.omitted(record)) continue;
    if (!f.depth_ok(record, level + 1)) return false;
  }
  return true;
}

// The compact text of a top-level record, refused when it could not be read
// back: a state file that the reader refuses would block every later start.
template <class R>
Result<std::string> encode_record(const R& record) {
  if (!FieldCodec<R>::depth_ok(record, 0)) return fail("JSON depth limit");
  std::string out;
  FieldCodec<R>::write(record, out);
  return out;
}

// Variant tags: a text naming the variant, or an object with exactly one
// member whose key names it and whose value is null. Returns the index of the
// name in `names`.
Result<std::size_t> read_variant_tag(const base::JsonValue& tag, std::span<const std::string_view> names);

// "unknown variant `{name}`, expected {list}"
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names);

}  // namespace velmora::update_state
