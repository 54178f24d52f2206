#pragma once
// The updater's root of trust: the one accepted signing key, the release
// channel, the platform and the update service, compiled into the program.

#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "core/result.hpp"

namespace velmora::update {

struct Trust {
  std::string keyId;           // a signed envelope's keyId must equal it byte for byte
  std::string publicKey;       // canonical base64 of the key's DER SubjectPublicKeyInfo
  std::string channel;         // a signed catalog's channel must equal it
  std::string platform;        // the host platform id
  std::string baseUrl;         // the update service, reached by the backend only
  bool allowInsecure = false;  // permits an "http" baseUrl off the production channel
  friend bool operator==(const Trust&, const Trust&) = default;
};

// Reads a trust record from JSON text with the ordinary (not the strict)
// reader: object form in any key order with unknown keys ignored, or the
// six-element array form in field order. Reader errors carry their position;
// a record error (such as "missing field `keyId`") is given the position of
// the end of the document.
Result<Trust> deserialize_trust(std::string_view text);

// The record as a free JSON object with its six keys.
base::JsonValue trust_to_value(const Trust& trust);

// Parses the compiled-in record anew on every call.
Result<Trust> load_embedded_trust();

}  // namespace velmora::update
