/*
 * Derives Ed25519 key pairs from 32-byte seeds with libsodium, signs messages with them, and
 * converts between bytes, hex and file content. key_pair_from_seed_hex trims the text, decodes it
 * with from_hex and checks the length before deriving. test_key_pair reads the repository seed
 * file through read_file and then takes that same path. Both libsodium calls are preceded by
 * ensure_sodium, so initialisation happens whichever function a caller reaches first.
 */
#include "signing/key.hpp"

#include <sodium.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace velmora::signing {
namespace {

// The function-local static runs sodium_init once, on the first call, and C++ guarantees that once
// even with concurrent callers; the value is kept only to force the call.
void ensure_sodium() {
  static const int initialised = sodium_init();
  (void)initialised;
}

// Reinterprets the view's own bytes for libsodium without copying, so the pointer is valid only
// while the viewed string lives.
const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

KeyPair key_pair_from_seed(std::string_view seed) {
  ensure_sodium();
  KeyPair key;
  key.seed = std::string(seed);
  // Both buffers are sized to libsodium's constants before their data pointers are handed over,
  // because libsodium writes into them in place.
  key.public_key.assign(crypto_sign_PUBLICKEYBYTES, '\0');
  key.secret_key.assign(crypto_sign_SECRETKEYBYTES, '\0');
  crypto_sign_seed_keypair(reinterpret_cast<unsigned char*>(key.public_key.data()),
                           reinterpret_cast<unsigned char*>(key.secret_key.data()), bytes(seed));
  return key;
}

Result<KeyPair> key_pair_from_seed_hex(std::string_view hex) {
  while (!hex.empty() && std::isspace(static_cast<unsigned char>(hex.front()))) hex.remove_prefix(1);
  while (!hex.empty() && std::isspace(static_cast<unsigned char>(hex.back()))) hex.remove_suffix(1);
  auto seed = TRY(from_hex(hex));
  // 64 hex digits decode to 32 bytes and pass; 62 digits give 31 bytes and fail here, while an odd
  // count has already failed in from_hex.
  if (seed.size() != crypto_sign_SEEDBYTES) return fail("A key seed is 64 hex digits");
  return key_pair_from_seed(seed);
}

// VELMORA_SIGNING_DIR must be a string literal, joined to the suffix by literal concatenation at
// compile time.
std::string test_key_seed_path() { return VELMORA_SIGNING_DIR "/test-key.seed"; }
std::string test_trust_path() { return VELMORA_SIGNING_DIR "/test-trust.json"; }

KeyPair test_key_pair() {
  // The seed file is part of the repository; without it no test can run.
  auto text = read_file(test_key_seed_path());
  // A read failure is rewrapped as a KeyPair result, so a single error path reports both an
  // unreadable and a malformed seed.
  auto key = text ? key_pair_from_seed_hex(*text) : Result<KeyPair>(std::unexpected(text.error()));
  if (!key) {
    std::fprintf(stderr, "test key: %s\n", key.error().c_str());
    std::abort();
  }
  return *key;
}

std::string public_key_der(const KeyPair& key) {
  // A fixed 12-byte prefix that, followed by the 32-byte public key, makes the 44-byte DER form.
  static constexpr unsigned char prefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
  std::string der(reinterpret_cast<const char*>(prefix), sizeof prefix);
  return der + key.public_key;
}

std::string sign(const KeyPair& key, std::string_view message) {
  ensure_sodium();
  std::string signature(crypto_sign_BYTES, '\0');
  // Detached signing writes only the 64-byte signature; the null length pointer skips reporting a
  // length the buffer already fixes.
  crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr, bytes(message), message.size(),
                       bytes(key.secret_key));
  return signature;
}

std::string to_hex(std::string_view data) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : data) {
    // High nibble first, so byte 0xa7 becomes "a7" and the output is twice the input length.
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

Result<std::string> from_hex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Rejecting odd lengths first keeps hex[i + 1] in range inside the loop.
  if (hex.size() % 2) return fail("Odd number of hex digits");
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return fail("Not a hex digit");
    // For example, "7F" gives 7 * 16 + 15 = 127.
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

Result<std::string> read_file(const std::string& path) {
  // Binary mode prevents newline translation, so signed or hashed content matches the file byte
  // for byte.
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("Cannot read " + path);
  std::ostringstream content;
  // Copies the whole stream; an empty file yields an empty string rather than an error.
  content << in.rdbuf();
  return content.str();
}

}  // namespace velmora::signing
