#pragma once
// Verification of a signed catalog envelope against the trust record: the
// key id, canonical base64, sizes, strict Ed25519 over the exact payload
// bytes, then the payload's own rules. The first broken check gives the text.

#include <string>

#include "base/json/value.hpp"
#include "core/result.hpp"
#include "update/trust/trust.hpp"

namespace velmora::update {

// Largest decoded catalog payload.
inline constexpr std::size_t catalog_payload_limit = 262'144;
// Largest catalog sequence (2^53 - 1).
inline constexpr std::uint64_t max_catalog_sequence = 9'007'199'254'740'991;

struct VerifiedCatalog {
  base::JsonValue catalog;  // the parsed payload
  std::string digest;       // SHA-256 hex of the payload bytes
};

// The envelope is a parsed JSON object with keyId, payloadBase64 and
// signatureBase64 (other keys ignored). Texts, in check order:
// "Missing string: keyId", "Update signing key mismatch",
// "Missing string: payloadBase64", the base64 decoder's text,
// "Catalog size limit", the public key's decoding text,
// "Missing string: signatureBase64", "signature error",
// "Invalid update signature", the strict JSON reader's text, then the
// payload's: "Update schema/channel/platform", "Missing string: channel",
// "Missing string: platform", "Invalid number: sequence",
// "Missing string: requiredBootstrapHash", "Invalid SHA256",
// "Missing string: agentProtocol", "Unsupported agent protocol",
// "Missing string: sha256", "Invalid number: size", "Compatible sets missing",
// "Invalid set", "Duplicate compatible set", "Release notes missing".
Result<VerifiedCatalog> verify_signed_catalog(const base::JsonValue& envelope, const Trust& trust);

}  // namespace velmora::update
