/*
 * Reads the compiled-in trust record through the shared record reader. A RecordSpec maps the six
 * Trust fields to their JSON keys and ignores unknown keys, and any record error has the
 * document's end position appended.
 */
#include "update/trust/trust.hpp"

#include "base/json/reader.hpp"
#include "update/trust/embedded_trust_text.hpp"
#include "update_state/records/record.hpp"

namespace velmora::update_state {
template <>
struct RecordSpec<update::Trust> {
  static constexpr std::string_view name = "Trust";
  static constexpr UnknownKeys unknown_keys = UnknownKeys::ignore;
  // This array's order is the element order of the array form.
  static constexpr std::array fields = {
      field<&update::Trust::keyId>("keyId"),     field<&update::Trust::publicKey>("publicKey"),
      field<&update::Trust::channel>("channel"), field<&update::Trust::platform>("platform"),
      field<&update::Trust::baseUrl>("baseUrl"), field<&update::Trust::allowInsecure>("allowInsecure"),
  };
};
}  // namespace velmora::update_state

namespace velmora::update {

namespace {

// " at line L column C" for the offset just past the document's last
// non-whitespace byte (the closing bracket of the record).
std::string end_position(std::string_view text) {
  std::size_t p = text.size();
  while (p > 0 && (text[p - 1] == ' ' || text[p - 1] == '\t' || text[p - 1] == '\n' || text[p - 1] == '\r')) --p;
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < p; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(p - line_start);
}

}  // namespace

Result<Trust> deserialize_trust(std::string_view text) {
  // Parser errors pass through unchanged; only record errors are given the end position.
  auto value = TRY(base::parse_json(text));
  auto trust = update_state::read_record<Trust>(value);
  if (!trust) return fail(trust.error() + end_position(text));
  return std::move(*trust);
}

base::JsonValue trust_to_value(const Trust& trust) { return update_state::record_to_value(trust); }

// Nothing is cached, so each call parses the embedded text again.
Result<Trust> load_embedded_trust() { return deserialize_trust(embedded_trust_text()); }

}  // namespace velmora::update
