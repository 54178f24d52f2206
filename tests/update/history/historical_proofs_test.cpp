// Historical baseline proofs on catalogs signed by the signing tool: each
// row breaks one thing in a proof and expects its exact text.

#include "update/history/historical_proofs.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/encoding/base64.hpp"
#include "base/encoding/sha256.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/temp_dir.hpp"
#include "platform/basics/host.hpp"
#include "signing/key.hpp"
#include "signing/legacy.hpp"
#include "signing/material.hpp"
#include "signing/release.hpp"
#include "update/history/legacy_installers.hpp"
#include "update/skill_store/skills_catalog.hpp"
#include "update/verification/verified_target.hpp"

namespace velmora::update {
namespace {

using base::encode_base64;
using base::JsonList;
using base::JsonObject;
using base::JsonValue;
using signing::BaselineSpec;
using testing::error_text;
using update_state::LegacyProvenance;

// Uses the signing tool's test trust spec and its public key, DER-encoded in base64, so that
// envelopes signed with test_key_pair verify.
update::Trust test_trust() {
  const signing::TrustSpec spec = signing::test_trust_spec();
  return update::Trust{spec.key_id,   encode_base64(signing::public_key_der(signing::test_key_pair())),
                       spec.channel,  spec.platform,
                       spec.base_url, spec.allow_insecure};
}

// Digests of the two known legacy installers; a baseline under "legacyBaseline" must name the
// first, and a baseline under "legacyBaselines/<digest>" must name the second.
std::string first() { return std::string(first_legacy_installer_sha256()); }
std::string second() { return std::string(second_legacy_installer_sha256()); }

// Every catalog built here accepts this id, so a valid proof maps its baseline digest to it.
std::string baseline_set_id() { return *update::verify_skills_catalog(signing::default_baseline_skills()); }

// A signed catalog that names `baseline` under `reference` and accepts the
// default baseline skill set. `change` edits the catalog before signing.
JsonValue catalog_envelope(const std::string& reference, const std::string& baseline, std::uint64_t sequence = 1,
                           const std::function<void(signing::CatalogSpec&)>& change = {}) {
  signing::CatalogSpec spec;
  spec.sequence = sequence;
  spec.compatible_skill_sets = {baseline_set_id()};
  const JsonValue descriptor = signing::descriptor_value(signing::describe(baseline));
  // Only the exact text "legacyBaseline" puts the descriptor at the top level; any other reference
  // is read as "legacyBaselines/<digest>", whose digest becomes the key, e.g. "legacyBaselines/" +
  // second() gives the key second().
  if (reference == "legacyBaseline") {
    spec.overrides["legacyBaseline"] = descriptor;
  } else {
    JsonObject named;
    named.emplace(reference.substr(std::string("legacyBaselines/").size()), descriptor);
    spec.overrides["legacyBaselines"] = JsonValue(std::move(named));
  }
  // `change` runs after the descriptor is placed, so it can erase or replace that member before
  // anything is signed.
  if (change) change(spec);
  return signing::envelope_value(signing::test_key_pair(), signing::test_trust_spec().key_id,
                                 signing::catalog_payload(spec));
}

// A complete, valid proof of the baseline `spec` under `reference`.
LegacyProvenance proof_of(const BaselineSpec& spec, const std::string& reference, std::uint64_t sequence = 1) {
  // The same bytes go into the catalog's descriptor and into the proof, so the size and hash match
  // unless a row later swaps them.
  const std::string bytes = signing::baseline_bytes(spec);
  return signing::legacy_proof(catalog_envelope(reference, bytes, sequence), reference, bytes);
}

// Only the installer digest is set; everything else keeps BaselineSpec's defaults.
BaselineSpec baseline_of(std::string installer) {
  BaselineSpec spec;
  spec.installer_sha256 = std::move(installer);
  return spec;
}
BaselineSpec first_baseline() { return baseline_of(first()); }
BaselineSpec second_baseline() { return baseline_of(second()); }

// The n-th of many distinct baselines of the first installer.
BaselineSpec numbered_baseline(int n) {
  BaselineSpec spec = first_baseline();
  // The extra file named after `n` makes each baseline's bytes, and so its digest, distinct;
  // otherwise the 32 proofs would be duplicates.
  spec.files.push_back(signing::file_entry("app/server-" + std::to_string(n) + ".js", "x"));
  return spec;
}

TEST(HistoricalProofs, ValidProofsGiveTheirDigestsAndSkillSets) {
  const LegacyProvenance one = proof_of(first_baseline(), "legacyBaseline");
  const LegacyProvenance two = proof_of(second_baseline(), "legacyBaselines/" + second());
  const std::vector<LegacyProvenance> proofs = {one, two};
  auto verified = verify_historical_proofs(proofs, test_trust());
  ASSERT_TRUE(verified.has_value()) << verified.error();
  // The result maps each baseline's SHA256 over its bytes to the skill set id the catalog
  // accepted.
  const ProofMap expected = {
      {base::sha256_hex(signing::baseline_bytes(first_baseline())), baseline_set_id()},
      {base::sha256_hex(signing::baseline_bytes(second_baseline())), baseline_set_id()},
  };
  EXPECT_EQ(*verified, expected);

  // An empty list is accepted and gives an empty map.
  auto none = verify_historical_proofs({}, test_trust());
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(HistoricalProofs, AtMost32) {
  std::vector<LegacyProvenance> proofs;
  for (int n = 0; n < 32; ++n) proofs.push_back(proof_of(numbered_baseline(n), "legacyBaseline"));
  auto verified = verify_historical_proofs(proofs, test_trust());
  ASSERT_TRUE(verified.has_value()) << verified.error();
  EXPECT_EQ(verified->size(), 32u);
  // The 33rd is refused before any proof is looked at, even broken ones.
  proofs.push_back(LegacyProvenance{});
  // With the front envelope nulled, a check that reached the proofs would report "Missing string:
  // keyId"; getting the count text shows the limit comes first.
  proofs.front().envelope = JsonValue();
  EXPECT_EQ(error_text(verify_historical_proofs(proofs, test_trust())), "Too many historical baseline proofs");
}

// Rows are in the order of the checks: envelope and signature, reference, catalog member, base64,
// descriptor, installer, files, bootstrap, skills, acceptance, duplicates.
TEST(HistoricalProofs, RefusalsInCheckOrder) {
  struct Case {
    const char* name;
    // Built lazily per row, so each row gets freshly signed proofs.
    std::function<std::vector<LegacyProvenance>()> proofs;
    const char* expected;
  };
  // One proof of the first installer's baseline with `spec` changed.
  auto baseline = [](std::function<void(BaselineSpec&)> change) {
    // The spec is changed before signing, so the catalog describes the changed bytes and only the
    // baseline's content can fail.
    return [change] {
      BaselineSpec spec = first_baseline();
      change(spec);
      return std::vector<LegacyProvenance>{proof_of(spec, "legacyBaseline")};
    };
  };
  auto override_member = [&](const char* key, JsonValue value) {
    // Replaces one member of the baseline JSON; JsonValue() sets it to null.
    return baseline([=](BaselineSpec& s) { s.overrides[key] = value; });
  };
  // One valid proof, then `change` applied to it.
  auto proof = [](std::function<void(LegacyProvenance&)> change) {
    return [change] {
      // The change is made after signing, so the catalog still describes the unchanged proof.
      LegacyProvenance p = proof_of(first_baseline(), "legacyBaseline");
      change(p);
      return std::vector<LegacyProvenance>{p};
    };
  };
  auto catalog = [](std::string reference, BaselineSpec spec, std::function<void(signing::CatalogSpec&)> change) {
    // The catalog spec is changed before signing, so the signature stays valid while the catalog's
    // content differs.
    return [=] {
      const std::string bytes = signing::baseline_bytes(spec);
      return std::vector<LegacyProvenance>{
          signing::legacy_proof(catalog_envelope(reference, bytes, 1, change), reference, bytes)};
    };
  };
  std::string upper_second = second();
  // Upper-case hex of the second digest, which must not match the lower-case key.
  for (char& c : upper_second) c = static_cast<char>(std::toupper(c));

  const Case cases[] = {
      {"valid", proof([](LegacyProvenance&) {}), ""},
      {"envelope null", proof([](LegacyProvenance& p) { p.envelope = JsonValue(); }),
       "Missing string: keyId"},
      {"envelope re-signed by another key",
       proof([](LegacyProvenance& p) {
         // The payload is signed again unchanged, using EnvelopeFault::signed_by_other_key, so
         // only the signature check can fail.
         const std::string payload =
             *base::decode_canonical_base64(p.envelope.find("payloadBase64")->as_string());
         p.envelope = signing::envelope_value(signing::test_key_pair(), signing::test_trust_spec().key_id,
                                              payload, signing::EnvelopeFault::signed_by_other_key);
       }),
       "Invalid update signature"},
      {"reference in other letter case",
       proof([](LegacyProvenance& p) { p.reference = "LegacyBaseline"; }),
       "Unknown historical baseline reference"},
      {"named reference with the first digest",
       proof([](LegacyProvenance& p) { p.reference = "legacyBaselines/" + first(); }),
       "Unknown historical baseline reference"},
      {"named reference in upper case",
       proof([&](LegacyProvenance& p) { p.reference = "legacyBaselines/" + upper_second; }),
       "Unknown historical baseline reference"},
      {"named reference with a trailing slash",
       proof([](LegacyProvenance& p) { p.reference = "legacyBaselines/" + second() + "/"; }),
       "Unknown historical baseline reference"},
      {"catalog without legacyBaseline",
       catalog("legacyBaseline", first_baseline(),
               [](signing::CatalogSpec& s) { s.overrides.erase("legacyBaseline"); }),
       "Invalid number: size"},
      {"catalog's legacyBaselines without the second digest",
       catalog("legacyBaselines/" + second(), second_baseline(),
               [](signing::CatalogSpec& s) {
                 // The legacyBaselines object is keyed by the first digest only, so looking up the
                 // second finds no descriptor and its size fails to read.
                 s.overrides["legacyBaselines"] = JsonValue(JsonObject{{first(), JsonValue(1)}});
               }),
       "Invalid number: size"},
      {"baselineBase64 not canonical",
       proof([](LegacyProvenance& p) {
         // Same bytes, non-canonical base64; the expected text is the decoder's own.
         p.baselineBase64 = signing::noncanonical_base64(signing::baseline_bytes(first_baseline()));
       }),
       "Invalid symbol 10, offset 4."},
      {"baseline bytes other than described",
       proof([](LegacyProvenance& p) {
         // The second baseline's bytes against the first baseline's descriptor.
         p.baselineBase64 = encode_base64(signing::baseline_bytes(second_baseline()));
       }),
       "Descriptor size/hash mismatch"},
      {"baseline schema 2", override_member("schema", JsonValue(2)),
       "Historical baseline installer mismatch"},
      {"baseline schema 1.0", override_member("schema", JsonValue(1.0)),
       "Historical baseline installer mismatch"},
      {"installer digest absent", override_member("installerSha256", JsonValue()),
       "Historical baseline installer mismatch"},
      {"the second installer under legacyBaseline",
       baseline([](BaselineSpec& s) { s.installer_sha256 = second(); }),
       "Historical baseline installer mismatch"},
      {"the first installer under legacyBaselines",
       catalog("legacyBaselines/" + second(), first_baseline(), {}),
       "Historical baseline installer mismatch"},
      {"no files", override_member("files", JsonValue(JsonList{})), "File count limit"},
      {"an unsafe file", baseline([](BaselineSpec& s) {
         // A backslash in a file path is refused as an unsafe path.
         s.files.push_back(signing::file_entry("app\\x", "x"));
       }),
       "Unsafe update path"},
      {"bootstrap absent", override_member("bootstrap", JsonValue()), "Missing string: path"},
      {"bootstrap with an invalid digest",
       override_member("bootstrap", JsonValue(JsonObject{{"path", std::string(platform::kExecutableName)},
                                                         {"size", JsonValue(1)},
                                                         {"objectSize", JsonValue(1)},
                                                         {"sha256", "x"},
                                                         {"objectSha256", std::string(64, 'a')}})),
       "Invalid SHA256"},
      {"bootstrap in a folder",
       baseline([](BaselineSpec& s) { s.bootstrap_path = "bin/" + std::string(platform::kExecutableName); }),
       "Historical baseline bootstrap path mismatch"},
      {"bootstrap of another name",
       baseline([](BaselineSpec& s) { s.bootstrap_path = "launcher"; }),
       "Historical baseline bootstrap path mismatch"},
      {"skills invalid", override_member("skills", JsonValue(JsonObject{{"schema", JsonValue(1)}})),
       "Skill count"},
      {"skills absent", override_member("skills", JsonValue()), "Skill schema"},
      {"skill set not accepted by the catalog",
       catalog("legacyBaseline", first_baseline(),
               [](signing::CatalogSpec& s) { s.compatible_skill_sets = {std::string(64, 'c')}; }),
       "Historical baseline was not accepted by its signed catalog"},
      {"the same baseline under two signed catalogs",
       [] {
         // Same baseline bytes in two catalogs that differ only in sequence: the envelopes differ,
         // but the baseline digest repeats.
         return std::vector<LegacyProvenance>{proof_of(first_baseline(), "legacyBaseline", 1),
                                              proof_of(first_baseline(), "legacyBaseline", 2)};
       },
       "Duplicate historical baseline proof"},
      {"a bad second proof after a good one",
       [] {
         LegacyProvenance bad = proof_of(second_baseline(), "legacyBaselines/" + second());
         // An empty digest after the prefix; the valid first proof does not stop the second from
         // being checked.
         bad.reference = "legacyBaselines/";
         return std::vector<LegacyProvenance>{proof_of(first_baseline(), "legacyBaseline"), bad};
       },
       "Unknown historical baseline reference"},
  };
  for (const Case& c : cases) {
    // c.name identifies the failing row in the output.
    EXPECT_EQ(error_text(verify_historical_proofs(c.proofs(), test_trust())), c.expected) << c.name;
  }
}

// A committed state that replaced a legacy installation verifies with its
// proofs, and a broken proof fails the whole record.
TEST(HistoricalProofs, CommittedRecordsCarryThem) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "resources" / "app");
  testing::write_text(dir / "resources" / "app" / "server.js", "server\n");
  std::filesystem::create_directories(dir / "skills" / "alpha");
  testing::write_text(dir / "skills" / "alpha" / "SKILL.md", "# Alpha\n");
  // A small signed release whose committed record points at the data directory; its
  // legacyProvenance proofs are verified as part of verify_committed.
  signing::ReleaseSpec spec;
  spec.resources = dir / "resources";
  spec.skills = dir / "skills";
  auto release = signing::make_release(spec, signing::test_key_pair());
  ASSERT_TRUE(release.has_value()) << release.error();
  update_state::Committed record = signing::committed_of(*release, (dir / "data").string());
  record.legacyProvenance = {proof_of(first_baseline(), "legacyBaseline")};
  EXPECT_EQ(error_text(update::verify_committed(record, test_trust())), "");
  // Appending the same proof makes the whole record fail, not just the copy.
  record.legacyProvenance.push_back(record.legacyProvenance.front());
  EXPECT_EQ(error_text(update::verify_committed(record, test_trust())), "Duplicate historical baseline proof");
}

}  // namespace
}  // namespace velmora::update
