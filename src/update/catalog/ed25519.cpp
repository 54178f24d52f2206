#include "update/catalog/ed25519.hpp"

#include <sodium.h>

#include <algorithm>

namespace velmora::update {
namespace {

// SEQUENCE(42) { SEQUENCE(5) { OID(3) 1.3.101.112 } BIT STRING(33) 0 unused bits }
constexpr std::array<std::uint8_t, 12> spki_prefix = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                      0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};

void ensure_sodium() {
  // sodium_init is idempotent and thread-safe; it only picks implementations.
  static const int initialised = sodium_init();
  (void)initialised;
}

// y (the low 255 bits, little-endian) is below p = 2^255 - 19.
bool y_is_canonical(const Ed25519PublicKey& k) {
  if ((k[31] & 0x7f) != 0x7f) return true;
  for (int i = 30; i >= 1; --i)
    if (k[i] != 0xff) return true;
  return k[0] < 0xed;
}

// y = 1 or y = p - 1: the two points whose x is zero.
bool x_is_zero(const Ed25519PublicKey& k) {
  bool one = k[0] == 0x01, minus_one = k[0] == 0xec;
  for (int i = 1; i < 31; ++i) {
    if (k[i] != 0x00) one = false;
    if (k[i] != 0xff) minus_one = false;
  }
  return (one && (k[31] & 0x7f) == 0x00) || (minus_one && (k[31] & 0x7f) == 0x7f);
}

}  // namespace

Result<Ed25519PublicKey> decode_ed25519_spki(std::span<const std::uint8_t> der) {
  if (der.size() != ed25519_spki_size || !std::equal(spki_prefix.begin(), spki_prefix.end(), der.begin()))
    return fail("Invalid trust public key: not an Ed25519 SubjectPublicKeyInfo");
  Ed25519PublicKey key{};
  std::copy(der.begin() + spki_prefix.size(), der.end(), key.begin());

  // Decoding as RFC 8032 defines it: y must be canonical and x = 0 has no
  // negative form. Beyond that only "is it on the curve": the identity is
  // added to the key, which decodes both operands and fails for a y without
  // a matching x. crypto_core_ed25519_is_valid_point would also refuse
  // small-order and mixed-order keys, which belong to the signature check.
  if (!y_is_canonical(key) || (x_is_zero(key) && (key[31] & 0x80) != 0))
    return fail("Invalid trust public key: not a curve point");
  ensure_sodium();
  Ed25519PublicKey identity{};
  identity[0] = 1;
  Ed25519PublicKey sum{};
  if (crypto_core_ed25519_add(sum.data(), key.data(), identity.data()) != 0)
    return fail("Invalid trust public key: not a curve point");
  return key;
}

bool verify_ed25519_strict(const Ed25519PublicKey& key, std::span<const std::uint8_t> message,
                           std::span<const std::uint8_t, ed25519_signature_size> signature) {
  ensure_sodium();
  // libsodium's verification (without ED25519_COMPAT, as Debian builds it)
  // refuses a non-canonical S, small-order R and A, and compares the
  // recomputed R with the signature's bytes without cofactor.
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.data()) == 0;
}

}  // namespace velmora::update
