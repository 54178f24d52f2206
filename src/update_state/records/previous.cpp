/*
 * Reads and writes the three-way Previous variant in its adjacently tagged form.
 * deserialize_previous accepts either an object with `kind` and `value` members or an array [tag,
 * payload]. Both forms resolve the tag through read_variant_tag against the name table and pass
 * the payload to read_payload. The writers and the depth check branch on the alternative the
 * variant holds, and emit or inspect `value` only for committed and legacy.
 */
#include "update_state/records/previous.hpp"

#include <array>

namespace velmora::update_state {
namespace {

// Must stay in the order of Previous::state's alternatives, since the tag's index selects the
// payload reader in read_payload.
constexpr std::array<std::string_view, 3> kVariantNames = {"empty", "committed", "legacy"};
constexpr std::string_view kExpected = "adjacently tagged enum Previous";

// Reads the payload for the variant at `index`.
Result<Previous> read_payload(std::size_t index, const base::JsonValue& payload) {
  // read_variant_tag only returns indices below the table size of three, so the default branch
  // means index 2, a legacy Baseline.
  switch (index) {
    case 0:
      // The empty variant takes only a null payload, as in {"kind":"empty","value":null}.
      if (!payload.is_null()) return fail(invalid_type(payload, "unit variant Previous::Empty"));
      return Previous{EmptyPrevious{}};
    case 1: return Previous{TRY(deserialize_committed(payload))};
    default: return Previous{TRY(deserialize_baseline(payload))};
  }
}

Result<Previous> read_object_form(const base::JsonObject& object) {
  std::optional<std::size_t> kind;
  const base::JsonValue* payload = nullptr;
  std::optional<Previous> read;
  // Members in key order, so a present `kind` is always met before `value`;
  // the first failing member decides the error.
  for (const auto& [key, member] : object) {
    if (key == "kind") {
      kind = TRY(read_variant_tag(member, kVariantNames));
    } else if (key == "value") {
      payload = &member;
      // With `kind` already known, the payload is read at once, so its error comes in member
      // order; a payload seen before `kind` is read after the loop.
      if (kind) read = TRY(read_payload(*kind, member));
    } else {
      // Any third key fails, even when `kind` and `value` are both well formed.
      return fail("invalid value: string " + quote_text(key) + ", expected \"kind\" or \"value\"");
    }
  }
  if (!kind) return fail("missing field `kind`");
  if (payload == nullptr) {
    // Only the empty variant may leave out `value`; {"kind":"empty"} is exactly what
    // serialize_previous writes.
    if (*kind == 0) return Previous{EmptyPrevious{}};
    return fail("missing field `value`");
  }
  if (!read) read = TRY(read_payload(*kind, *payload));
  return std::move(*read);
}

Result<Previous> read_array_form(const base::JsonList& elements) {
  if (elements.empty()) return fail("invalid length 0, expected " + std::string(kExpected));
  // Unlike the object form, the array form's tag must be a string; the single-key object tag is
  // refused here.
  if (!elements[0].is_string()) return fail(invalid_type(elements[0], "variant identifier"));
  const std::size_t kind = TRY(read_variant_tag(elements[0], kVariantNames));
  // Checks come in order: a bad tag fails before a short array, and a bad payload before surplus
  // elements. For example, ["committed", {...}, 1] reports "invalid length 3" only after the
  // payload reads.
  if (elements.size() < 2) return fail("invalid length 1, expected " + std::string(kExpected));
  Previous previous = TRY(read_payload(kind, elements[1]));
  if (elements.size() > 2)
    return fail("invalid length " + std::to_string(elements.size()) + ", expected fewer elements in array");
  return previous;
}

}  // namespace

Result<Previous> deserialize_previous(const base::JsonValue& value) {
  if (value.is_object()) return read_object_form(value.as_object());
  if (value.is_list()) return read_array_form(value.as_list());
  return fail(invalid_type(value, kExpected));
}

// Writes the compact object form, which read_object_form accepts, so written values read back.
void serialize_previous(const Previous& p, std::string& out) {
  if (const auto* committed = p.committed()) {
    out += R"({"kind":"committed","value":)";
    serialize_committed(*committed, out);
    out += '}';
  } else if (const auto* baseline = p.legacy()) {
    out += R"({"kind":"legacy","value":)";
    serialize_baseline(*baseline, out);
    out += '}';
  } else {
    out += R"({"kind":"empty"})";
  }
}

base::JsonValue previous_to_value(const Previous& p) {
  base::JsonObject object;
  if (const auto* committed = p.committed()) {
    object.emplace("kind", "committed");
    object.emplace("value", committed_to_value(*committed));
  } else if (const auto* baseline = p.legacy()) {
    object.emplace("kind", "legacy");
    object.emplace("value", record_to_value(*baseline));
  } else {
    object.emplace("kind", "empty");
  }
  return base::JsonValue(std::move(object));
}

// The object stands at `level` and its members at level + 1; the payload record's own fields are
// then checked one level deeper.
bool previous_depth_ok(const Previous& p, std::size_t level) {
  if (!scalar_depth_ok(level + 1)) return false;  // the object holds at least `kind`
  if (const auto* committed = p.committed()) return record_depth_ok(*committed, level + 1);
  if (const auto* baseline = p.legacy()) return record_depth_ok(*baseline, level + 1);
  return true;
}

}  // namespace velmora::update_state
