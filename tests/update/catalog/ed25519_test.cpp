// Strict Ed25519: DER key decoding and the verification table. The expected
// outcome of every row follows from the rules (canonical S, no small-order A
// or R, [S]B - [k]A == R without cofactor); none is read back from libsodium.

#include "update/catalog/ed25519.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <sodium.h>

#include <string>
#include <vector>

namespace velmora::update {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Point = std::array<std::uint8_t, 32>;

Bytes hex(std::string_view text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

Point point(std::string_view text) {
  Bytes b = hex(text);
  Point p{};
  std::copy(b.begin(), b.end(), p.begin());
  return p;
}

Bytes concat(std::initializer_list<std::span<const std::uint8_t>> parts) {
  Bytes out;
  for (auto part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Little-endian 256-bit addition (used for S + L, which stays below 2^256).
Point add_le(const Point& a, const Point& b) {
  Point out{};
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    unsigned sum = a[i] + b[i] + carry;
    out[i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  return out;
}

// The group order L, little-endian.
const Point group_order = point("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");

// Encodings of small-order points (and non-canonical spellings of them).
const Point identity = point("0100000000000000000000000000000000000000000000000000000000000000");
const Point identity_y_plus_p = point("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
const Point identity_negative_x = point("0100000000000000000000000000000000000000000000000000000000000080");
const Point order2 = point("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
const Point order4 = point("0000000000000000000000000000000000000000000000000000000000000000");
const Point order4_y_p = point("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
const Point order8_a = point("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a");
const Point order8_b = point("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05");
const Point base_point = point("5866666666666666666666666666666666666666666666666666666666666666");

Point sum(const Point& a, const Point& b) {
  Point r{};
  EXPECT_EQ(crypto_core_ed25519_add(r.data(), a.data(), b.data()), 0);
  return r;
}

// A scalar made from a label, reduced modulo L.
Point scalar(std::string_view label) {
  std::array<std::uint8_t, 64> wide{};
  crypto_hash_sha512(wide.data(), reinterpret_cast<const unsigned char*>(label.data()), label.size());
  Point s{};
  crypto_core_ed25519_scalar_reduce(s.data(), wide.data());
  return s;
}

Point times_base(const Point& s) {
  Point p{};
  EXPECT_EQ(crypto_scalarmult_ed25519_base_noclamp(p.data(), s.data()), 0);
  return p;
}

// k = SHA-512(R || A || M) mod L.
Point challenge(const Point& r, const Point& a, const Bytes& message) {
  Bytes input = concat({r, a, message});
  std::array<std::uint8_t, 64> wide{};
  crypto_hash_sha512(wide.data(), input.data(), input.size());
  Point k{};
  crypto_core_ed25519_scalar_reduce(k.data(), wide.data());
  return k;
}

Bytes signature(const Point& r, const Point& s) { return concat({r, s}); }

// S = r + k a: the honest response for a nonce r whose R the caller chose.
Point response(const Point& nonce, const Point& k, const Point& secret) {
  Point ka{}, s{};
  crypto_core_ed25519_scalar_mul(ka.data(), k.data(), secret.data());
  crypto_core_ed25519_scalar_add(s.data(), nonce.data(), ka.data());
  return s;
}

struct Row {
  std::string name;
  Point key;
  Bytes message;
  Bytes sig;
  bool accepted;
};

// A message (counter appended to `stem`) whose challenge k under (R, A)
// satisfies want(k mod 8).
Bytes message_where(const Point& r, const Point& a, bool (*want)(unsigned)) {
  for (std::uint8_t i = 0;; ++i) {
    Bytes m = {'m', 's', 'g', i};
    if (want(challenge(r, a, m)[0] & 7u)) return m;
  }
}

std::vector<Row> rows() {
  std::vector<Row> out;
  // RFC 8032, section 7.1, tests 1 to 3.
  const Point pk1 = point("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const Bytes sig1 =
      hex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
          "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  const Point pk2 = point("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  const Bytes sig2 =
      hex("92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
          "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
  const Point pk3 = point("fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025");
  const Bytes sig3 =
      hex("6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
          "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a");

  // Honest signatures verify.
  out.push_back({"rfc8032_test1_empty_message", pk1, {}, sig1, true});
  out.push_back({"rfc8032_test2_one_byte", pk2, hex("72"), sig2, true});
  out.push_back({"rfc8032_test3_two_bytes", pk3, hex("af82"), sig3, true});

  // A signature covers exactly its message: any other bytes fail the equation.
  out.push_back({"test1_signature_other_message", pk1, hex("00"), sig1, false});
  out.push_back({"test2_message_bit_flipped", pk2, hex("73"), sig2, false});
  out.push_back({"test3_message_extended", pk3, hex("af8200"), sig3, false});
  out.push_back({"test2_signature_under_other_key", pk1, hex("72"), sig2, false});
  Bytes r_flipped = sig1;
  r_flipped[0] ^= 1;
  out.push_back({"test1_R_byte_changed", pk1, {}, r_flipped, false});

  // S not below L. S + L satisfies the equation modulo L, so only the
  // canonical-scalar rule refuses it.
  Point s1{};
  std::copy(sig1.begin() + 32, sig1.end(), s1.begin());
  Point r1{};
  std::copy(sig1.begin(), sig1.begin() + 32, r1.begin());
  out.push_back({"test1_S_plus_L", pk1, {}, signature(r1, add_le(s1, group_order)), false});
  out.push_back({"S_equal_to_L", pk1, {}, signature(r1, group_order), false});
  Point s_high = s1;
  s_high[31] |= 0x80;
  out.push_back({"test1_S_top_bit_set", pk1, {}, signature(r1, s_high), false});
  Point all_ff{};
  all_ff.fill(0xff);
  out.push_back({"S_all_ones", pk1, {}, signature(r1, all_ff), false});

  // Small-order keys. With A of small order and R = [1]B, S = 1 the equation
  // [S]B - [k]A = R holds whenever [k]A is the identity (always for the
  // identity itself), so the small-order rule alone refuses these.
  Point one{};
  one[0] = 1;
  const Bytes msg = {'c', 'a', 't'};
  out.push_back({"key_identity", identity, msg, signature(base_point, one), false});
  out.push_back({"key_identity_y_plus_p", identity_y_plus_p, msg, signature(base_point, one), false});
  out.push_back({"key_identity_negative_x", identity_negative_x, msg, signature(base_point, one), false});
  out.push_back({"key_order_2", order2, msg, signature(base_point, one), false});
  out.push_back({"key_order_4", order4, msg, signature(base_point, one), false});
  out.push_back({"key_order_4_y_equal_p", order4_y_p, msg, signature(base_point, one), false});
  out.push_back({"key_order_8_a", order8_a, msg, signature(base_point, one), false});
  out.push_back({"key_order_8_b", order8_b, msg, signature(base_point, one), false});

  // Small-order R under an honest key a B. With R = identity and S = k a the
  // equation holds ([S]B - [k]A is the identity), so only the small-order
  // rule on R refuses it.
  const Point a = scalar("honest key");
  const Point pk = times_base(a);
  {
    Point k = challenge(identity, pk, msg);
    out.push_back({"R_identity_equation_holds", pk, msg, signature(identity, response(Point{}, k, a)), false});
    // The same with the non-canonical identity y = p + 1: R must also match
    // the canonical encoding byte for byte.
    Point k2 = challenge(identity_y_plus_p, pk, msg);
    out.push_back({"R_identity_y_plus_p", pk, msg, signature(identity_y_plus_p, response(Point{}, k2, a)), false});
    Point k3 = challenge(order8_a, pk, msg);
    out.push_back({"R_order_8", pk, msg, signature(order8_a, response(Point{}, k3, a)), false});
    out.push_back({"signature_all_zero", pk, msg, Bytes(64, 0), false});
  }

  // An honest signature by the same scalar key verifies (control row).
  {
    const Point nonce = scalar("nonce");
    const Point r = times_base(nonce);
    out.push_back({"scalar_key_honest", pk, msg, signature(r, response(nonce, challenge(r, pk, msg), a)), true});
  }

  // Mixed-order key A = aB + T (T of order 8). With S = r + k a the check
  // gives [S]B - [k]A = R - [k mod 8]T: equal to R exactly when k is a
  // multiple of 8, otherwise only a cofactored check would accept.
  {
    const Point mixed = sum(pk, order8_a);
    const Point nonce = scalar("mixed nonce");
    const Point r = times_base(nonce);
    Bytes m0 = message_where(r, mixed, [](unsigned k) { return k == 0; });
    Bytes m1 = message_where(r, mixed, [](unsigned k) { return k != 0; });
    out.push_back({"mixed_order_key_k_multiple_of_8", mixed, m0,
                   signature(r, response(nonce, challenge(r, mixed, m0), a)), true});
    out.push_back({"mixed_order_key_k_not_multiple_of_8", mixed, m1,
                   signature(r, response(nonce, challenge(r, mixed, m1), a)), false});
  }

  // Mixed-order R = rB + T under an honest key: [S]B - [k]A = rB, which is
  // not R, so the strict (cofactorless) check refuses it.
  {
    const Point nonce = scalar("mixed R nonce");
    const Point r = sum(times_base(nonce), order8_b);
    out.push_back({"mixed_order_R", pk, msg, signature(r, response(nonce, challenge(r, pk, msg), a)), false});
  }
  return out;
}

TEST(Ed25519Strict, VerificationTable) {
  ASSERT_GE(sodium_init(), 0);
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(row.sig.size(), 64u);
    std::span<const std::uint8_t, 64> sig(row.sig.data(), 64);
    EXPECT_EQ(verify_ed25519_strict(row.key, row.message, sig), row.accepted);
  }
}

// The vectors above are the RFC's: the seeds derive exactly these keys and
// signatures, which guards the table against a mistyped digit.
TEST(Ed25519Strict, RfcVectorsMatchTheirSeeds) {
  ASSERT_GE(sodium_init(), 0);
  struct Vector {
    const char* seed;
    const char* message;
    std::size_t row;
  };
  const Vector vectors[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60", "", 0},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb", "72", 1},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7", "af82", 2},
  };
  const auto table = rows();
  for (const auto& v : vectors) {
    Bytes seed = hex(v.seed);
    Point pk{};
    std::array<std::uint8_t, 64> sk{};
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
    EXPECT_EQ(pk, table[v.row].key);
    Bytes m = hex(v.message);
    Bytes sig(64);
    crypto_sign_detached(sig.data(), nullptr, m.data(), m.size(), sk.data());
    EXPECT_EQ(sig, table[v.row].sig);
  }
}

// The torsion points really have the orders the table assumes.
TEST(Ed25519Strict, TorsionPointsHaveTheirOrders) {
  ASSERT_GE(sodium_init(), 0);
  auto order_of = [](Point p) {
    Point acc = p;
    for (int n = 1; n <= 8; ++n) {
      if (acc == identity) return n;
      acc = sum(acc, p);
    }
    return 0;
  };
  EXPECT_EQ(order_of(order2), 2);
  EXPECT_EQ(order_of(order4), 4);
  EXPECT_EQ(order_of(order8_a), 8);
  EXPECT_EQ(order_of(order8_b), 8);
}

Bytes spki(const Point& key) {
  Bytes der = hex("302a300506032b6570032100");
  der.insert(der.end(), key.begin(), key.end());
  return der;
}

// Whether y has a point on the curve, decided by OpenSSL big numbers:
// x^2 = (y^2 - 1) / (d y^2 + 1) must be a square modulo p.
bool y_on_curve(unsigned y_small) {
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM *p = BN_new(), *d = BN_new(), *y = BN_new(), *u = BN_new(), *v = BN_new(), *t = BN_new(), *e = BN_new();
  BN_set_bit(p, 255);
  BN_sub_word(p, 19);
  // d = -121665 / 121666 mod p
  BN_set_word(t, 121666);
  BN_mod_inverse(t, t, p, ctx);
  BN_set_word(d, 121665);
  BN_mod_mul(d, d, t, p, ctx);
  BN_sub(d, p, d);
  BN_set_word(y, y_small);
  BN_mod_sqr(u, y, p, ctx);
  BN_mod_mul(v, u, d, p, ctx);
  BN_add_word(v, 1);
  BN_sub_word(u, 1);
  BN_mod_inverse(v, v, p, ctx);
  BN_mod_mul(t, u, v, p, ctx);
  BN_sub_word(p, 1);
  BN_rshift1(e, p);
  BN_add_word(p, 1);
  BN_mod_exp(t, t, e, p, ctx);
  bool square = BN_is_zero(t) || BN_is_one(t);
  for (BIGNUM* b : {p, d, y, u, v, t, e}) BN_free(b);
  BN_CTX_free(ctx);
  return square;
}

Point small_y(unsigned y) {
  Point p{};
  p[0] = static_cast<std::uint8_t>(y);
  return p;
}

TEST(Ed25519Spki, DecodingTable) {
  unsigned off_curve = 2;
  while (y_on_curve(off_curve)) ++off_curve;
  unsigned on_curve = 2;
  while (!y_on_curve(on_curve)) ++on_curve;

  const Point honest = point("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  Bytes short_der = spki(honest);
  short_der.pop_back();
  Bytes long_der = spki(honest);
  long_der.push_back(0);
  Bytes x25519 = spki(honest);
  x25519[8] = 0x6e;  // OID 1.3.101.110
  Bytes unused_bits = spki(honest);
  unused_bits[11] = 0x01;
  Bytes outer_length = spki(honest);
  outer_length[1] = 0x2b;

  struct Case {
    std::string name;
    Bytes der;
    bool decodes;
  };
  const std::string not_spki = "Invalid trust public key: not an Ed25519 SubjectPublicKeyInfo";
  const Case cases[] = {
      {"honest key", spki(honest), true},
      {"43 bytes", short_der, false},
      {"45 bytes", long_der, false},
      {"empty", {}, false},
      {"X25519 algorithm", x25519, false},
      {"bit string with unused bits", unused_bits, false},
      {"outer length changed", outer_length, false},
      // Small-order and mixed-order points decode: the signature step refuses them.
      {"identity", spki(identity), true},
      {"order 2", spki(order2), true},
      {"order 4", spki(order4), true},
      {"order 8", spki(order8_a), true},
      {"y on the curve", spki(small_y(on_curve)), true},
      // RFC 8032 decoding: y must be below p, and x = 0 has no negative form.
      {"y off the curve", spki(small_y(off_curve)), false},
      {"identity as y = p + 1", spki(identity_y_plus_p), false},
      {"order 4 as y = p", spki(order4_y_p), false},
      {"identity with negative zero x", spki(identity_negative_x), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = decode_ed25519_spki(c.der);
    EXPECT_EQ(key.has_value(), c.decodes) << (key ? "" : key.error());
    if (key) {
      EXPECT_TRUE(std::equal(key->begin(), key->end(), c.der.begin() + 12));
    } else if (c.der.size() != 44) {
      EXPECT_EQ(key.error(), not_spki);
    }
  }
}

}  // namespace
}  // namespace velmora::update
