#pragma once
// Previous: what an installation held before a recovery transaction. Exactly
// one of: nothing (a fresh installation), its committed state, or the legacy
// baseline it was proven to match. Written with an adjacent tag:
// {"kind":"empty"}, {"kind":"committed","value":...}, {"kind":"legacy","value":...}.

#include <string>
#include <variant>

#include "base/json/value.hpp"
#include "core/result.hpp"
#include "update_state/records/committed.hpp"
#include "update_state/records/record.hpp"
#include "update_state/records/recovery_records.hpp"

namespace velmora::update_state {

struct EmptyPrevious {
  friend bool operator==(const EmptyPrevious&, const EmptyPrevious&) = default;
};

struct Previous {
  // Alternatives in the order of their names: empty, committed, legacy.
  std::variant<EmptyPrevious, Committed, Baseline> state;

  bool is_empty() const { return std::holds_alternative<EmptyPrevious>(state); }
  const Committed* committed() const { return std::get_if<Committed>(&state); }
  const Baseline* legacy() const { return std::get_if<Baseline>(&state); }
  friend bool operator==(const Previous&, const Previous&) = default;
};

Result<Previous> deserialize_previous(const base::JsonValue& value);
void serialize_previous(const Previous& record, std::string& out);
base::JsonValue previous_to_value(const Previous& record);
bool previous_depth_ok(const Previous& record, std::size_t level);

template <>
struct FieldCodec<Previous> {
  static Result<Previous> read(const base::JsonValue& v) { return deserialize_previous(v); }
  static void write(const Previous& p, std::string& out) { serialize_previous(p, out); }
  static base::JsonValue to_value(const Previous& p) { return previous_to_value(p); }
  static bool depth_ok(const Previous& p, std::size_t level) { return previous_depth_ok(p, level); }
};

}  // namespace velmora::update_state
