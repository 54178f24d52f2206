#pragma once
// Ed25519 key pairs for signing test and demo update material. A key pair is
// made from a 32-byte seed, so the same seed always gives the same key.

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace velmora::signing {

struct KeyPair {
  std::string seed;        // 32 bytes
  std::string public_key;  // 32 bytes
  std::string secret_key;  // 64 bytes (seed followed by the public key)
};

// `seed` must hold 32 bytes.
KeyPair key_pair_from_seed(std::string_view seed);

// A seed written as 64 hex digits (surrounding whitespace ignored).
Result<KeyPair> key_pair_from_seed_hex(std::string_view hex);

// The repository's test key: its seed file lies beside this tool. The
// matching trust record (channel "test") is test-trust.json.
KeyPair test_key_pair();
std::string test_key_seed_path();
std::string test_trust_path();

// The key as DER SubjectPublicKeyInfo (44 bytes), the form trust records hold.
std::string public_key_der(const KeyPair& key);

// The detached signature (64 bytes) of exactly `message`.
std::string sign(const KeyPair& key, std::string_view message);

// Lowercase hex of `bytes`, and back.
std::string to_hex(std::string_view bytes);
Result<std::string> from_hex(std::string_view hex);

// The whole content of a file, or an error text naming it.
Result<std::string> read_file(const std::string& path);

}  // namespace velmora::signing
