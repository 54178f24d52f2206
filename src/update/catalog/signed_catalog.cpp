/*
 * Checks a signed catalog envelope in a fixed order. It compares the key id, decodes and
 * size-limits the payload, decodes the trusted public key and verifies the Ed25519 signature over
 * the payload bytes. Only then does it parse the payload and check its fields. The anonymous
 * helpers check the payload's shape only and read no other document. The returned digest is the
 * SHA-256 of the exact payload bytes.
 */
#include "update/catalog/signed_catalog.hpp"

#include <set>
#include <span>

#include "base/encoding/base64.hpp"
#include "base/encoding/sha256.hpp"
#include "base/json/accessors.hpp"
#include "base/json/reader.hpp"
#include "platform/basics/host.hpp"
#include "update/catalog/ed25519.hpp"

namespace velmora::update {

using base::decode_canonical_base64;
using base::JsonValue;
using base::require_sha256_hex;
using base::require_string_field;
using base::require_u64_field;

namespace {

// Same value as kMaxDescribedSize (8 MiB).
constexpr std::uint64_t descriptor_size_limit = 8'388'608;
constexpr std::size_t max_compatible_sets = 256;
constexpr std::size_t notes_limit = 65'536;

// A view of the string's bytes without copying them. It is valid only while `s` lives unchanged.
std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

Result<void> check_descriptor(const JsonValue& catalog, const std::string& key) {
  // An absent descriptor reads as an empty value, so its digest is missing.
  static const JsonValue empty;
  const JsonValue* descriptor = catalog.find(key);
  const JsonValue& d = descriptor ? *descriptor : empty;
  // Only the pin's form is checked here (a hex digest and a size up to 8 MiB), not a document
  // against it.
  std::string_view digest = TRY(require_string_field(d, "sha256"));
  TRY(require_sha256_hex(digest));
  TRY(require_u64_field(d, "size", descriptor_size_limit, false));
  return ok();
}

Result<void> check_compatible_sets(const JsonValue& catalog) {
  const JsonValue* sets = catalog.find("compatibleSkillSets");
  if (!sets || !sets->is_list() || sets->as_list().empty() || sets->as_list().size() > max_compatible_sets)
    return fail("Compatible sets missing");
  // Holds views into the catalog's strings. Two entries count as duplicates only when they are
  // equal byte for byte.
  std::set<std::string_view> seen;
  for (const JsonValue& set : sets->as_list()) {
    if (!set.is_string()) return fail("Invalid set");
    TRY(require_sha256_hex(set.as_string()));
    if (!seen.insert(set.as_string()).second) return fail("Duplicate compatible set");
  }
  return ok();
}

Result<void> check_payload(const JsonValue& catalog, const Trust& trust) {
  const JsonValue* schema = catalog.find("schema");
  if (!schema || !schema->is_u64() || schema->as_u64() != 1) return fail("Update schema/channel/platform");
  if (TRY(require_string_field(catalog, "channel")) != trust.channel) return fail("Update schema/channel/platform");
  std::string_view platform = TRY(require_string_field(catalog, "platform"));
  // The platform must equal both the trust record's platform and the platform this build was
  // compiled for.
  if (platform != trust.platform || platform != platform::kPlatformId) return fail("Update schema/channel/platform");
  // The sequence is only range-checked here. The replay watermark compares it later.
  TRY(require_u64_field(catalog, "sequence", max_catalog_sequence, false));
  std::string_view bootstrap = TRY(require_string_field(catalog, "requiredBootstrapHash"));
  TRY(require_sha256_hex(bootstrap));
  if (TRY(require_string_field(catalog, "agentProtocol")) != "1") return fail("Unsupported agent protocol");
  TRY(check_descriptor(catalog, "appRelease"));
  TRY(check_descriptor(catalog, "skillSet"));
  TRY(check_compatible_sets(catalog));
  const JsonValue* notes = catalog.find("notes");
  // An empty notes string passes. The limit counts bytes, so 65,536 bytes pass and 65,537 fail.
  if (!notes || !notes->is_string() || notes->as_string().size() > notes_limit) return fail("Release notes missing");
  return ok();
}

}  // namespace

Result<VerifiedCatalog> verify_signed_catalog(const JsonValue& envelope, const Trust& trust) {
  if (TRY(require_string_field(envelope, "keyId")) != trust.keyId) return fail("Update signing key mismatch");

  // Sizes first: an oversized payload costs no key decoding or signature work.
  std::string_view payload_text = TRY(require_string_field(envelope, "payloadBase64"));
  // The base64 is decoded in full before the size check, so the limit applies to the decoded
  // bytes, not to the text.
  std::string payload = TRY(decode_canonical_base64(payload_text));
  if (payload.size() > catalog_payload_limit) return fail("Catalog size limit");

  // The compiled-in key is decoded again on every call; nothing is cached.
  std::string der = TRY(decode_canonical_base64(trust.publicKey));
  Ed25519PublicKey key = TRY(decode_ed25519_spki(as_bytes(der)));

  std::string_view signature_text = TRY(require_string_field(envelope, "signatureBase64"));
  std::string signature = TRY(decode_canonical_base64(signature_text));
  // Checked before the fixed-extent span below is built over the decoded bytes.
  if (signature.size() != ed25519_signature_size) return fail("signature error");
  // The signature covers the decoded payload bytes, not their base64 text.
  if (!verify_ed25519_strict(
          key, as_bytes(payload),
          std::span<const std::uint8_t, ed25519_signature_size>(as_bytes(signature).data(), ed25519_signature_size)))
    return fail("Invalid update signature");

  // Parsing happens only after the signature holds, so unsigned bytes never reach the JSON reader.
  JsonValue catalog = TRY(base::parse_strict_json(payload, catalog_payload_limit));
  TRY(check_payload(catalog, trust));
  return VerifiedCatalog{std::move(catalog), base::sha256_hex(payload)};
}

}  // namespace velmora::update
