#pragma once
// Ed25519 public keys in their DER form and signature verification with the
// strict rules the updater relies on: S below the group order, neither the
// key nor R of small order, and [S]B - [k]A equal to R byte for byte with no
// cofactor multiplication.

#include <array>
#include <cstdint>
#include <span>

#include "core/result.hpp"

namespace velmora::update {

using Ed25519PublicKey = std::array<std::uint8_t, 32>;

inline constexpr std::size_t ed25519_spki_size = 44;
inline constexpr std::size_t ed25519_signature_size = 64;

// Reads a DER SubjectPublicKeyInfo that holds an Ed25519 key: exactly the
// 12-byte header SEQUENCE { SEQUENCE { OID 1.3.101.112 } BIT STRING } followed
// by the 32 key bytes, 44 bytes in all. The key must decode to a curve point
// (canonical y below p, on the curve, no negative zero x). Small-order and
// mixed-order points decode; verification refuses them later.
Result<Ed25519PublicKey> decode_ed25519_spki(std::span<const std::uint8_t> der);

// True only when `signature` is a valid strict Ed25519 signature of exactly
// `message` under `key`.
bool verify_ed25519_strict(const Ed25519PublicKey& key, std::span<const std::uint8_t> message,
                           std::span<const std::uint8_t, ed25519_signature_size> signature);

}  // namespace velmora::update
