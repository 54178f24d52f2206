// verify_signed_catalog: material made by the signing tool, one fault at a
// time, each refused with its exact text and in the documented order.

#include "update/catalog/signed_catalog.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/encoding/base64.hpp"
#include "base/encoding/sha256.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "signing/key.hpp"
#include "signing/material.hpp"

namespace velmora::update {
namespace {

using namespace velmora::signing;
using base::encode_base64;
using base::JsonValue;

// The trust record of the test key (test-trust.json holds the same values).
Trust test_trust() {
  const TrustSpec spec = test_trust_spec();
  return Trust{spec.key_id,   encode_base64(public_key_der(test_key_pair())),
               spec.channel,  spec.platform,
               spec.base_url, spec.allow_insecure};
}

JsonValue signed_envelope(const std::string& payload, EnvelopeFault fault = EnvelopeFault::none) {
  return envelope_value(test_key_pair(), test_trust_spec().key_id, payload, fault);
}

// Flattens a result to one comparable string: the literal "verified" on success, otherwise the
// refusal text. This lets every table below hold its expected outcome as a single string.
std::string error_of(const Result<VerifiedCatalog>& result) {
  return result ? std::string("verified") : result.error();
}

TEST(VerifySignedCatalog, ToolSignedCatalogVerifies) {
  // The default CatalogSpec passes every payload rule (the "well formed" row in PayloadRules uses
  // the same empty overrides), so this envelope is the baseline that each refusal departs from in
  // one place.
  const std::string payload = catalog_payload(CatalogSpec{});
  auto verified = verify_signed_catalog(signed_envelope(payload), test_trust());
  ASSERT_TRUE(verified.has_value()) << verified.error();
  // The digest is taken over the payload bytes exactly as signed, and the catalog must equal what
  // parse_json makes of those same bytes.
  EXPECT_EQ(verified->digest, base::sha256_hex(payload));
  EXPECT_EQ(verified->catalog, *base::parse_json(payload));
}

// The signature covers the exact bytes: an indented payload verifies and is
// named by the digest of those bytes; its compact re-encoding does not.
TEST(VerifySignedCatalog, SignatureCoversTheExactPayloadBytes) {
  const std::string compact = catalog_payload(CatalogSpec{});
  // Writes the same members as the compact payload, but with newlines and two-space indents, so
  // both texts parse to equal JSON and differ only in their bytes.
  std::string indented = "{\n";
  const JsonValue catalog = catalog_value(CatalogSpec{});
  for (const auto& [key, value] : catalog.as_object()) {
    // indented starts as the two characters "{\n", so a size above 2 means a member has already
    // been written and this one needs a separating comma first.
    if (indented.size() > 2) indented += ",\n";
    indented += "  \"" + key + "\": " + base::write_json(value);
  }
  indented += "\n}\n";
  auto verified = verify_signed_catalog(signed_envelope(indented), test_trust());
  ASSERT_TRUE(verified.has_value()) << verified.error();
  EXPECT_EQ(verified->digest, base::sha256_hex(indented));
  EXPECT_NE(verified->digest, base::sha256_hex(compact));

  // Keeps the signature made over the indented bytes but substitutes the compact text. Because
  // both parse to the same JSON, the refusal shows the signature is checked against bytes, not
  // against parsed content.
  JsonValue swapped = signed_envelope(indented);
  swapped.as_object()["payloadBase64"] = encode_base64(compact);
  EXPECT_EQ(error_of(verify_signed_catalog(swapped, test_trust())), "Invalid update signature");
}

// The decoder's text for a base64 text whose last data symbol has its lowest
// unused bit set, derived from the text itself.
std::string last_symbol_text(const std::string& text) {
  // The last data symbol sits just before the first '=' padding, so the text must contain padding.
  // For "QR==" the '=' is at 2, giving offset 1, and 'R' is 82, so the result is "Invalid last
  // symbol 82, offset 1."
  std::size_t offset = text.find('=') - 1;
  return "Invalid last symbol " + std::to_string(static_cast<unsigned char>(text[offset])) + ", offset " +
         std::to_string(offset) + ".";
}

TEST(VerifySignedCatalog, EnvelopeRefusals) {
  const std::string payload = catalog_payload(CatalogSpec{});
  // A payload whose length is a multiple of 3 encodes without padding and has no unused bits.
  // noncanonical_base64 would then have no bit to set, and last_symbol_text would find no '='.
  ASSERT_NE(payload.size() % 3, 0u) << "the non-canonical payload text needs unused bits";
  const Trust trust = test_trust();
  const JsonValue good = signed_envelope(payload);
  // Copies the good envelope and replaces one member. A null value erases the key instead, which
  // is how each "absent" row is written.
  auto with = [&](const std::string& key, JsonValue value) {
    JsonValue e = good;
    if (value.is_null())
      e.as_object().erase(key);
    else
      e.as_object()[key] = std::move(value);
    return e;
  };
  // The raw signature bytes, R in the first 32 and S in the last 32. The tool produced this text,
  // so decoding is expected to succeed and the result is dereferenced directly.
  std::string signature = *base::decode_canonical_base64(good.find("signatureBase64")->as_string());

  // S + L: the equation still holds modulo L; only the canonical-S rule refuses it.
  std::string s_plus_l = signature;
  {
    // The group order L, little-endian, the same value the Ed25519 verification table uses.
    static const unsigned char order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                            0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                            0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    // Adds L to the S half (bytes 32 to 63) byte by byte with carry. Since S + L stays below
    // 2^256, no carry is left after the top byte.
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
      unsigned sum = static_cast<unsigned char>(s_plus_l[32 + i]) + order[i] + carry;
      s_plus_l[32 + i] = static_cast<char>(sum & 0xff);
      carry = sum >> 8;
    }
  }
  // Decodes to the same payload, but sets an unused low bit in the last symbol; the strict decoder
  // refuses that and names the symbol and its offset.
  const std::string noncanonical_payload = noncanonical_base64(payload);

  struct Case {
    std::string name;
    JsonValue envelope;
    std::string text;
  };
  // Each row differs from the good envelope in one member or one tool fault. keyId is compared
  // byte for byte, so a case change is a mismatch rather than a missing key. Wrong signature
  // lengths give "signature error", while S + L and all zeros have the right length and reach the
  // signature check.
  const Case cases[] = {
      {"keyId absent", with("keyId", nullptr), "Missing string: keyId"},
      {"keyId a number", with("keyId", 7), "Missing string: keyId"},
      {"keyId differs in case", with("keyId", "VELMORA-TEST-1"), "Update signing key mismatch"},
      {"payload absent", with("payloadBase64", nullptr), "Missing string: payloadBase64"},
      {"payload not canonical", with("payloadBase64", noncanonical_payload), last_symbol_text(noncanonical_payload)},
      {"payload with a line break", with("payloadBase64", "eyJh\nIjoxfQ=="), "Invalid symbol 10, offset 4."},
      {"payload changed after signing", signed_envelope(payload, EnvelopeFault::payload_changed_after_signing),
       "Invalid update signature"},
      {"signature absent", with("signatureBase64", nullptr), "Missing string: signatureBase64"},
      {"signature of 63 bytes", signed_envelope(payload, EnvelopeFault::signature_truncated), "signature error"},
      {"signature of 65 bytes", with("signatureBase64", encode_base64(signature + "x")), "signature error"},
      {"signature not canonical", signed_envelope(payload, EnvelopeFault::signature_noncanonical_base64),
       last_symbol_text(noncanonical_base64(signature))},
      {"signature by another key", signed_envelope(payload, EnvelopeFault::signed_by_other_key),
       "Invalid update signature"},
      {"signature with S + L", with("signatureBase64", encode_base64(s_plus_l)), "Invalid update signature"},
      {"signature of zeros", with("signatureBase64", encode_base64(std::string(64, '\0'))), "Invalid update signature"},
      {"other envelope keys are ignored", with("comment", JsonList{1, "x"}), "verified"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(verify_signed_catalog(c.envelope, trust)), c.text);
  }
  // The untouched envelope still verifies after the table, confirming that each row's refusal came
  // from its own change.
  EXPECT_EQ(error_of(verify_signed_catalog(good, trust)), "verified");
}

// The trust's key is decoded on each call; a malformed one is refused at its
// own step, while a small-order key decodes and fails the signature step.
TEST(VerifySignedCatalog, TrustKeyRefusals) {
  const std::string payload = catalog_payload(CatalogSpec{});
  const JsonValue envelope = signed_envelope(payload);
  // Replaces only the trust key text. The envelope stays signed by the real test key, so every row
  // here must fail at some step.
  auto trust_with_key = [](std::string der) {
    Trust t = test_trust();
    t.publicKey = encode_base64(der);
    return t;
  };
  // The 12-byte DER header of an Ed25519 SubjectPublicKeyInfo, the same bytes spki writes in the
  // Ed25519 table test. Header plus a 32-byte point gives the 44-byte form the decoder accepts.
  const std::string prefix("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12);
  std::string identity(32, '\0');
  identity[0] = 1;
  std::string order8 = *signing::from_hex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a");
  // p = 2^255 - 19 in little-endian: low byte 0xed, top byte 0x7f, 0xff between. A y that is not
  // below p fails point decoding, so this row gets "not a curve point" instead of the signature
  // text.
  std::string y_equal_p(32, '\xff');
  y_equal_p[0] = '\xed';
  y_equal_p[31] = '\x7f';

  Trust noncanonical = test_trust();
  // Same DER bytes as the good key, but in a base64 spelling with an unused bit set, so the
  // refusal comes from base64 decoding before any DER parsing.
  noncanonical.publicKey = noncanonical_base64(public_key_der(test_key_pair()));

  struct Case {
    std::string name;
    Trust trust;
    std::string text;
  };
  // Bad base64, bad DER and a non-canonical y each stop at the key-decoding step with their own
  // text. The identity and order-8 keys decode, and only the signature step refuses them.
  const Case cases[] = {
      {"key text not canonical", noncanonical, last_symbol_text(noncanonical.publicKey)},
      {"raw 32-byte key without DER", trust_with_key(test_key_pair().public_key),
       "Invalid trust public key: not an Ed25519 SubjectPublicKeyInfo"},
      {"DER one byte short", trust_with_key((prefix + test_key_pair().public_key).substr(0, 43)),
       "Invalid trust public key: not an Ed25519 SubjectPublicKeyInfo"},
      {"key y not canonical", trust_with_key(prefix + y_equal_p), "Invalid trust public key: not a curve point"},
      {"identity key", trust_with_key(prefix + identity), "Invalid update signature"},
      {"order-8 key", trust_with_key(prefix + order8), "Invalid update signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(verify_signed_catalog(envelope, c.trust)), c.text);
  }
}

// A payload of `size` bytes: the default catalog padded by an unchecked member.
std::string payload_of_size(std::size_t size) {
  // First measures the catalog with an empty padding member, then fills padding with size - base
  // bytes of 'p'. This relies on each 'p' adding exactly one byte, and size must be at least base.
  // Example: base 900 and size 262144 gives 261244 'p's.
  CatalogSpec spec;
  spec.overrides["padding"] = "";
  std::size_t base = catalog_payload(spec).size();
  spec.overrides["padding"] = std::string(size - base, 'p');
  std::string payload = catalog_payload(spec);
  EXPECT_EQ(payload.size(), size);
  return payload;
}

TEST(VerifySignedCatalog, PayloadSizeLimitComesBeforeAnySignatureWork) {
  // 262144 bytes is accepted and 262145 refused, so the limit includes exactly 262144 payload
  // bytes.
  EXPECT_EQ(error_of(verify_signed_catalog(signed_envelope(payload_of_size(262'144)), test_trust())), "verified");
  EXPECT_EQ(error_of(verify_signed_catalog(signed_envelope(payload_of_size(262'145)), test_trust())),
            "Catalog size limit");
  // Neither a broken trust key nor a missing signature is looked at first.
  JsonValue oversized = signed_envelope(payload_of_size(262'145));
  // The oversized envelope also lacks its signature and meets a key that is not DER. It still gets
  // the size text, so the size check runs before the signature is read or the trust key is
  // decoded.
  oversized.as_object().erase("signatureBase64");
  Trust broken = test_trust();
  broken.publicKey = encode_base64("not a key");
  EXPECT_EQ(error_of(verify_signed_catalog(oversized, broken)), "Catalog size limit");
}

TEST(VerifySignedCatalog, PayloadMustBeStrictJson) {
  struct Case {
    std::string payload;
    std::string text;
  };
  // Strict parsing happens after the signature check and reports the reader's own texts. Duplicate
  // keys and trailing bytes are refused, an empty payload fails at column 0, and 65 nested arrays
  // exceed the depth limit.
  const Case cases[] = {
      {R"({"a":1,"a":2})", "Duplicate JSON key at line 1 column 10"},
      {R"({"a":1} x)", "trailing characters at line 1 column 9"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {std::string(65, '[') + "1" + std::string(65, ']'), "JSON depth limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(error_of(verify_signed_catalog(signed_envelope(c.payload), test_trust())), c.text);
  }
}

TEST(VerifySignedCatalog, PayloadRules) {
  const std::string hex64(64, 'd');
  // Distinct lowercase hex digests, one per integer, so every generated compatible set is well
  // formed and unique.
  auto set_id = [](int i) {
    std::string id = base::sha256_hex(std::to_string(i));
    return id;
  };
  JsonList sets256, sets257;
  // sets256 gets ids 0 to 255 and sets257 only id 256. Inserting sets256 in front makes sets257
  // hold 257 distinct ids.
  for (int i = 0; i < 257; ++i) (i < 256 ? sets256 : sets257).emplace_back(set_id(i));
  sets257.insert(sets257.begin(), sets256.begin(), sets256.end());
  auto descriptor = [](JsonValue sha, JsonValue size) {
    return JsonValue(JsonObject{{"sha256", std::move(sha)}, {"size", std::move(size)}});
  };
  const JsonValue absent = nullptr;  // removes the member

  struct Case {
    std::string name;
    JsonObject overrides;
    std::string text;
  };
  // Integer members must be true integers: 7.0 and 1.0 fail like 0 does. Sequence runs from 1 to
  // 2^53 - 1, and size from 1 to 8388608. Rows with two faults show which rule is checked first.
  const Case cases[] = {
      {"well formed", {}, "verified"},
      {"schema 2", {{"schema", 2}}, "Update schema/channel/platform"},
      {"schema 1.0", {{"schema", 1.0}}, "Update schema/channel/platform"},
      {"schema absent", {{"schema", absent}}, "Update schema/channel/platform"},
      {"channel absent", {{"channel", absent}}, "Missing string: channel"},
      {"channel a number", {{"channel", 5}}, "Missing string: channel"},
      {"channel of another trust", {{"channel", "production"}}, "Update schema/channel/platform"},
      {"platform absent", {{"platform", absent}}, "Missing string: platform"},
      {"platform of another host", {{"platform", "other-x64"}}, "Update schema/channel/platform"},
      {"sequence at 2^53 - 1", {{"sequence", std::uint64_t{9'007'199'254'740'991}}}, "verified"},
      {"sequence at 2^53", {{"sequence", std::uint64_t{9'007'199'254'740'992}}}, "Invalid number: sequence"},
      {"sequence 0", {{"sequence", 0}}, "Invalid number: sequence"},
      {"sequence -1", {{"sequence", -1}}, "Invalid number: sequence"},
      {"sequence 7.0", {{"sequence", 7.0}}, "Invalid number: sequence"},
      {"sequence as text", {{"sequence", "7"}}, "Invalid number: sequence"},
      {"sequence absent", {{"sequence", absent}}, "Invalid number: sequence"},
      {"bootstrap hash absent", {{"requiredBootstrapHash", absent}}, "Missing string: requiredBootstrapHash"},
      {"bootstrap hash upper case", {{"requiredBootstrapHash", std::string(64, 'D')}}, "Invalid SHA256"},
      {"agent protocol absent", {{"agentProtocol", absent}}, "Missing string: agentProtocol"},
      {"agent protocol a number", {{"agentProtocol", 1}}, "Missing string: agentProtocol"},
      {"agent protocol 2", {{"agentProtocol", "2"}}, "Unsupported agent protocol"},
      {"app release absent", {{"appRelease", absent}}, "Missing string: sha256"},
      {"app release size at the limit", {{"appRelease", descriptor(hex64, 8'388'608)}}, "verified"},
      {"app release size over the limit", {{"appRelease", descriptor(hex64, 8'388'609)}}, "Invalid number: size"},
      {"app release size 0", {{"appRelease", descriptor(hex64, 0)}}, "Invalid number: size"},
      {"app release digest short", {{"appRelease", descriptor(std::string(63, 'd'), 1)}}, "Invalid SHA256"},
      {"skill set digest absent", {{"skillSet", JsonObject{{"size", 1}}}}, "Missing string: sha256"},
      {"skill set size a float", {{"skillSet", descriptor(hex64, 1.0)}}, "Invalid number: size"},
      {"compatible sets absent", {{"compatibleSkillSets", absent}}, "Compatible sets missing"},
      {"compatible sets empty", {{"compatibleSkillSets", JsonList{}}}, "Compatible sets missing"},
      {"compatible sets an object", {{"compatibleSkillSets", JsonObject{}}}, "Compatible sets missing"},
      {"256 compatible sets", {{"compatibleSkillSets", sets256}}, "verified"},
      {"257 compatible sets", {{"compatibleSkillSets", sets257}}, "Compatible sets missing"},
      {"compatible set a number", {{"compatibleSkillSets", JsonList{hex64, 5}}}, "Invalid set"},
      {"compatible set upper case", {{"compatibleSkillSets", JsonList{std::string(64, 'D')}}}, "Invalid SHA256"},
      {"compatible set twice",
       {{"compatibleSkillSets", JsonList{hex64, set_id(1), hex64}}},
       "Duplicate compatible set"},
      {"notes empty", {{"notes", ""}}, "verified"},
      {"notes at the limit", {{"notes", std::string(65'536, 'n')}}, "verified"},
      {"notes over the limit", {{"notes", std::string(65'537, 'n')}}, "Release notes missing"},
      {"notes absent", {{"notes", absent}}, "Release notes missing"},
      {"notes a list", {{"notes", JsonList{}}}, "Release notes missing"},
      {"legacy baseline not checked", {{"legacyBaseline", "anything"}}, "verified"},
      // Check order: the earlier key's rule decides.
      {"channel before sequence", {{"channel", "beta"}, {"sequence", 0}}, "Update schema/channel/platform"},
      {"sequence before bootstrap hash",
       {{"sequence", 0}, {"requiredBootstrapHash", absent}},
       "Invalid number: sequence"},
      {"app release before skill set",
       {{"appRelease", descriptor(hex64, 0)}, {"skillSet", absent}},
       "Invalid number: size"},
      {"compatible sets before notes", {{"compatibleSkillSets", absent}, {"notes", absent}}, "Compatible sets missing"},
  };
  const Trust trust = test_trust();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CatalogSpec spec;
    // A fresh spec per row means only that row's overrides differ. Each payload is properly
    // signed, so every refusal here comes from a payload rule.
    spec.overrides = c.overrides;
    EXPECT_EQ(error_of(verify_signed_catalog(signed_envelope(catalog_payload(spec)), trust)), c.text);
  }
}

// The catalog's platform must be the trust's and the host's.
TEST(VerifySignedCatalog, PlatformMustMatchTrustAndHost) {
  Trust foreign = test_trust();
  // Trust and catalog agree on other-x64, yet the catalog is refused. The platform is therefore
  // also compared with the host's, which must not be other-x64 for this test to hold.
  foreign.platform = "other-x64";
  CatalogSpec spec;
  spec.platform = "other-x64";
  EXPECT_EQ(error_of(verify_signed_catalog(signed_envelope(catalog_payload(spec)), foreign)),
            "Update schema/channel/platform");
}

// A catalog that is not an object fails at its first rule.
TEST(VerifySignedCatalog, PayloadThatIsNoObject) {
  // "[1]" is strict JSON and correctly signed, so it passes every earlier step and fails at the
  // first catalog rule, whose text names schema, channel and platform.
  EXPECT_EQ(error_of(verify_signed_catalog(signed_envelope("[1]"), test_trust())), "Update schema/channel/platform");
}

}  // namespace
}  // namespace velmora::update
