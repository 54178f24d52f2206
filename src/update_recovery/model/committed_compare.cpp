/*
 * Compares and decodes Committed records through their JSON form. Equality runs
 * committed_json_equal on copies whose proof lists are emptied, and installer receipts are
 * flattened to a bare object first. Decoding chains canonical base64, strict JSON under the
 * state-file limit and deserialization.
 */
#include "update_recovery/model/committed_compare.hpp"

#include "base/encoding/base64.hpp"
#include "base/json/reader.hpp"
#include "base/text/utf8.hpp"
#include "update_state/files/limits.hpp"

namespace velmora::update_recovery {

using base::JsonObject;
using base::JsonValue;
using update_state::Committed;

namespace {

// A receipt without a "type" member, or with one that is not a string, is not an installer
// receipt.
bool is_installer_receipt(const JsonValue& receipt) {
  const JsonValue* type = receipt.find("type");
  return type != nullptr && type->is_string() && type->as_string() == "installer";
}

}  // namespace

bool same_committed_ignoring_provenance(const Committed& a, const Committed& b) {
  // Copies are cleared, so the callers' records keep their proofs.
  Committed left = a;
  Committed right = b;
  left.legacyProvenance.clear();
  right.legacyProvenance.clear();
  return update_state::committed_json_equal(left, right);
}

bool same_installer_target(const Committed& a, const Committed& b) {
  if (a.origin != "app-seed" || b.origin != "app-seed") return false;
  if (!is_installer_receipt(a.receipt) || !is_installer_receipt(b.receipt)) return false;
  // Giving both records the same bare receipt drops every receipt member but "type" from the
  // comparison; the checks above ensure that only installer receipts are flattened this way.
  const JsonValue bare(JsonObject{{"type", JsonValue(std::string("installer"))}});
  Committed left = a;
  Committed right = b;
  left.receipt = bare;
  right.receipt = bare;
  return same_committed_ignoring_provenance(left, right);
}

Result<Committed> decode_committed_base64(std::string_view text) {
  const std::string bytes = TRY(base::decode_canonical_base64(text));
  const JsonValue value = TRY(base::parse_strict_json(bytes, update_state::kStateFileLimit));
  return update_state::deserialize_committed(value);
}

std::optional<std::string> utf8_or_none(std::string_view bytes) {
  if (!base::is_valid_utf8(bytes)) return std::nullopt;
  return std::string(bytes);
}

}  // namespace velmora::update_recovery
