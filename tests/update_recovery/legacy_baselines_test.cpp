// The old installation's expectation proven from a committed record or a
// legacy baseline, and the union of proof lists; all on signed material.

#include "update_recovery/model/legacy_baselines.hpp"

#include <gtest/gtest.h>

#include "base/encoding/base64.hpp"
#include "base/encoding/sha256.hpp"
#include "base/json/reader.hpp"
#include "fixtures/error_text.hpp"
#include "update/history/historical_proofs.hpp"
#include "update/skill_store/skills_catalog.hpp"
#include "update_recovery/intent_fixtures.hpp"
#include "update_recovery/model/proof_merge.hpp"

namespace velmora::update_recovery {
namespace {

using namespace testing;
using update_state::Baseline;
using update_state::LegacyProvenance;
using update_state::Previous;
using velmora::testing::error_text;

// The skill set id of the default baseline skills. Target catalogs list it as compatible unless a
// row says otherwise.
std::string legacy_set_id() { return *update::verify_skills_catalog(signing::default_baseline_skills()); }

// A target catalog naming the baseline `bytes` under its installer's member.
update::VerifiedTarget target_naming(const std::string& installer, const std::string& bytes, bool compatible = true) {
  // Mirrors the seed layout: the first installer is named under the single legacyBaseline member,
  // any other under legacyBaselines keyed by its digest.
  update::VerifiedTarget target;
  JsonObject catalog;
  const JsonValue descriptor = signing::descriptor_value(signing::describe(bytes));
  if (installer == legacy_first())
    catalog["legacyBaseline"] = descriptor;
  else
    catalog["legacyBaselines"] = JsonValue(JsonObject{{installer, descriptor}});
  // With compatible false, the list holds only an id of 64 'c' characters, so the legacy set is
  // not accepted.
  catalog["compatibleSkillSets"] = JsonValue(JsonList{compatible ? legacy_set_id() : std::string(64, 'c')});
  target.catalog = JsonValue(std::move(catalog));
  return target;
}

// Builds a Baseline from the bytes: the parsed descriptor, the reference descriptor describing
// those bytes, the installer's skills path and the raw bytes as base64.
Baseline baseline_from(const std::string& installer, const std::string& bytes) {
  const JsonValue descriptor = *base::parse_strict_json(bytes, 1 << 20);
  // The same skills paths the seed loader assigns: legacy-skills for the first installer,
  // legacy-skill-sets/<digest> for any other.
  const std::string skills_path = installer == legacy_first() ? "legacy-skills" : "legacy-skill-sets/" + installer;
  return Baseline{descriptor, signing::descriptor_value(signing::describe(bytes)), skills_path,
                  base::encode_base64(bytes)};
}

TEST(LegacyBaselines, Bindings) {
  RecoveryFixture f;
  // With no previous installation the call succeeds but yields no binding.
  EXPECT_FALSE(*verify_legacy_baselines(f.context, Previous{}, update::VerifiedTarget{}));

  // From a committed record: its application descriptor.
  const SeedMaterial old = make_seed(f.dir / "old", {.bootstrap_hash = std::string(64, '7'), .server = "old\n"});
  write_seed(f.dir / "old-seed", old);
  const update_state::Committed committed = load_installer_seed(f.dir / "old-seed", f.data, f.context.trust)->target;
  // A committed record is bound without any target catalog.
  auto from_committed = verify_legacy_baselines(f.context, Previous{committed}, update::VerifiedTarget{});
  ASSERT_TRUE(from_committed) << from_committed.error();
  ASSERT_TRUE(*from_committed);
  EXPECT_EQ((*from_committed)->bootstrapHash, std::string(64, '7'));
  EXPECT_EQ((*from_committed)->distributionBytes, old.release.distribution);
  // The committed case yields exactly one file entry.
  EXPECT_EQ((*from_committed)->files.as_list().size(), 1u);

  // From a legacy baseline of either installer.
  for (const std::string& installer : {legacy_first(), legacy_second()}) {
    const std::string bytes = baseline_bytes_for(installer);
    auto binding =
        verify_legacy_baselines(f.context, Previous{baseline_from(installer, bytes)}, target_naming(installer, bytes));
    ASSERT_TRUE(binding) << binding.error();
    ASSERT_TRUE(*binding);
    EXPECT_EQ((*binding)->bootstrapHash, base::sha256_hex("legacy bootstrap bytes"));
    EXPECT_EQ((*binding)->distributionBytes, signing::distribution_bytes("0.5.4", "0.5.4"));
    EXPECT_EQ((*binding)->skills, signing::default_baseline_skills());
  }
}

TEST(LegacyBaselines, Refusals) {
  RecoveryFixture f;
  const SeedMaterial old = make_seed(f.dir / "old", {.server = "old\n"});
  write_seed(f.dir / "old-seed", old);
  const update_state::Committed committed = load_installer_seed(f.dir / "old-seed", f.data, f.context.trust)->target;
  const std::string bytes = baseline_bytes_for(legacy_first());

  struct Row {
    const char* name;
    std::function<void(Previous&, update::VerifiedTarget&)> change;
    std::string expected;
  };
  // Builds a baseline with `edit` applied and a target naming those changed bytes. The reference
  // then matches, and only the edited content can fail.
  const auto with_baseline = [&](std::function<void(signing::BaselineSpec&)> edit) {
    return [edit, installer = legacy_first()](Previous& previous, update::VerifiedTarget& target) {
      const std::string changed = baseline_bytes_for(installer, edit);
      previous = Previous{baseline_from(installer, changed)};
      target = target_naming(installer, changed);
    };
  };
  const std::vector<Row> rows = {
      {"committed for another data root",
       [&](Previous& previous, update::VerifiedTarget&) {
         update_state::Committed other = committed;
         // The expected refusal is the data-root one even though the envelope is emptied. The data
         // root is therefore compared before any signature check.
         other.dataRoot = "/elsewhere";
         other.envelope = JsonValue();  // never looked at
         previous = Previous{other};
       },
       "Old committed belongs to another data root"},
      {"committed with a broken signature",
       [&](Previous& previous, update::VerifiedTarget&) {
         update_state::Committed other = committed;
         // A 64-byte signature of 'x' bytes cannot verify.
         other.envelope.as_object()["signatureBase64"] = base::encode_base64(std::string(64, 'x'));
         previous = Previous{other};
       },
       "Invalid update signature"},
      {"baseline of an unknown installer",
       [&](Previous& previous, update::VerifiedTarget&) {
         Baseline b = baseline_from(legacy_first(), bytes);
         // A digest of 64 'e' characters matches neither published installer.
         b.descriptor.as_object()["installerSha256"] = std::string(64, 'e');
         previous = Previous{b};
       },
       "Unsupported published legacy installer"},
      {"baseline without installer",
       [&](Previous& previous, update::VerifiedTarget&) {
         Baseline b = baseline_from(legacy_first(), bytes);
         // A descriptor without the installerSha256 member is refused for that missing string.
         b.descriptor.as_object().erase("installerSha256");
         previous = Previous{b};
       },
       "Missing string: installerSha256"},
      {"skills path edited",
       [&](Previous& previous, update::VerifiedTarget&) {
         Baseline b = baseline_from(legacy_first(), bytes);
         // The skills path no longer matches the path its installer implies.
         b.skills_path = "legacy-skills-2";
         previous = Previous{b};
       },
       "Legacy baseline reference changed"},
      {"reference differs from the target's catalog",
       [&](Previous& previous, update::VerifiedTarget&) {
         Baseline b = baseline_from(legacy_first(), bytes);
         // A size one byte larger makes the stored reference differ from the target catalog's
         // descriptor.
         b.reference.as_object()["size"] = b.reference.find("size")->as_u64() + 1;
         previous = Previous{b};
       },
       "Legacy baseline reference changed"},
      {"stored descriptor differs from its bytes",
       [&](Previous& previous, update::VerifiedTarget&) {
         Baseline b = baseline_from(legacy_first(), bytes);
         // An added member makes the stored descriptor differ from what its raw bytes parse to.
         b.descriptor.as_object()["note"] = "x";
         previous = Previous{b};
       },
       "Legacy descriptor bytes mismatch"},
      {"schema 1.0", with_baseline([](signing::BaselineSpec& s) { s.overrides["schema"] = JsonValue(1.0); }),
       "Legacy descriptor bytes mismatch"},
      {"legacy set not accepted by the target",
       [&](Previous& previous, update::VerifiedTarget& target) {
         previous = Previous{baseline_from(legacy_first(), bytes)};
         // Same baseline, but the target does not list the legacy skill set.
         target = target_naming(legacy_first(), bytes, false);
       },
       "Legacy baseline is incompatible with installer target"},
      {"bootstrap digest not hex", with_baseline([](signing::BaselineSpec& s) {
         JsonValue entry = signing::file_entry(std::string(platform::kExecutableName), "b");
         // A digest of 64 'G' characters is not hex.
         entry.as_object()["sha256"] = std::string(64, 'G');
         s.overrides["bootstrap"] = entry;
       }),
       "Invalid SHA256"},
      {"distribution size zero", with_baseline([](signing::BaselineSpec& s) {
         // A size of 0 is refused as an invalid number before the digest is compared.
         s.overrides["distribution"] =
             JsonValue(JsonObject{{"bytesBase64", ""}, {"sha256", std::string(64, '0')}, {"size", 0}});
       }),
       "Invalid number: size"},
      {"distribution larger than 256 KiB", with_baseline([](signing::BaselineSpec& s) {
         // 262,145 = 256 × 1,024 + 1, one byte over 256 KiB.
         const std::string big(262'145, ' ');
         s.overrides["distribution"] = JsonValue(JsonObject{
             {"bytesBase64", base::encode_base64(big)}, {"sha256", base::sha256_hex(big)}, {"size", 262'145}});
       }),
       "Invalid number: size"},
      {"distribution digest of other bytes", with_baseline([](signing::BaselineSpec& s) {
         // The bytes are "{}" but the digest is of "[]", and the size of 2 fits. Only the digest
         // binding fails.
         s.overrides["distribution"] = JsonValue(
             JsonObject{{"bytesBase64", base::encode_base64("{}")}, {"sha256", base::sha256_hex("[]")}, {"size", 2}});
       }),
       "Old distribution binding mismatch"},
      {"distribution without bytes", with_baseline([](signing::BaselineSpec& s) {
         // The distribution names a digest and size but carries no bytes.
         s.overrides["distribution"] = JsonValue(JsonObject{{"sha256", base::sha256_hex("{}")}, {"size", 2}});
       }),
       "Missing string: bytesBase64"},
  };
  // Each row starts from an empty Previous and a target naming the unchanged first baseline; the
  // row replaces either one.
  for (const Row& row : rows) {
    Previous previous;
    update::VerifiedTarget target = target_naming(legacy_first(), bytes);
    row.change(previous, target);
    EXPECT_EQ(error_text(verify_legacy_baselines(f.context, previous, target)), row.expected) << row.name;
  }
}

// A proof of a numbered baseline, signed in a catalog of `sequence`.
LegacyProvenance numbered_proof(int n, std::uint64_t sequence = 1) {
  // n changes a file name inside the baseline, so each n gives distinct bytes and digest. sequence
  // changes only the signed envelope.
  signing::BaselineSpec spec;
  spec.installer_sha256 = legacy_first();
  spec.files.push_back(signing::file_entry("app/server-" + std::to_string(n) + ".js", "x"));
  const std::string bytes = signing::baseline_bytes(spec);
  signing::CatalogSpec catalog;
  catalog.sequence = sequence;
  catalog.compatible_skill_sets = {legacy_set_id()};
  catalog.overrides["legacyBaseline"] = signing::descriptor_value(signing::describe(bytes));
  const JsonValue envelope = signing::envelope_value(signing::test_key_pair(), signing::test_trust_spec().key_id,
                                                     signing::catalog_payload(catalog));
  return signing::legacy_proof(envelope, "legacyBaseline", bytes);
}

// Digest of the proof's raw baseline bytes; the merge orders and removes duplicates by it.
std::string digest_of(const LegacyProvenance& proof) {
  return base::sha256_hex(*base::decode_canonical_base64(proof.baselineBase64));
}

TEST(ProofMerge, UnionKeepsTheEarliestProofInDigestOrder) {
  const update::Trust trust = test_trust();
  // Merging three empty lists gives an empty list.
  EXPECT_TRUE(merge_historical_proofs({}, {}, {}, trust)->empty());

  const std::vector<LegacyProvenance> first = {numbered_proof(1), numbered_proof(2)};
  // Baseline 2 is in both `first` and `second`, signed under different sequences, so the two
  // proofs have different envelopes.
  const std::vector<LegacyProvenance> second = {numbered_proof(2, 7), numbered_proof(3)};
  const std::vector<LegacyProvenance> third = {numbered_proof(4)};
  // The lists go in the order third, second, first. For baseline 2 the copy from `second`, the
  // earlier argument, must win.
  auto merged = merge_historical_proofs(third, second, first, trust);
  ASSERT_TRUE(merged) << merged.error();
  // Five proofs but four distinct digests.
  ASSERT_EQ(merged->size(), 4u);
  // The merged list must be strictly increasing by digest.
  for (std::size_t i = 1; i < merged->size(); ++i) EXPECT_LT(digest_of((*merged)[i - 1]), digest_of((*merged)[i]));
  // Baseline 2 came from the second list first: its envelope is kept.
  for (const LegacyProvenance& proof : *merged) {
    if (digest_of(proof) == digest_of(first[1])) {
      EXPECT_EQ(proof.envelope, second[0].envelope);
      EXPECT_NE(proof.envelope, first[1].envelope);
    }
  }

  // Each list passes on its own; their union does not.
  std::vector<LegacyProvenance> a, b, c;
  // 11 proofs in each list, all distinct, so the union holds 33.
  for (int n = 0; n < 11; ++n) {
    a.push_back(numbered_proof(10 + n));
    b.push_back(numbered_proof(30 + n));
    c.push_back(numbered_proof(50 + n));
  }
  EXPECT_EQ(error_text(merge_historical_proofs(a, b, c, trust)), "Too many historical baseline proofs");
  // A list that fails on its own fails the merge.
  const std::vector<LegacyProvenance> twice = {numbered_proof(1), numbered_proof(1, 3)};
  EXPECT_EQ(error_text(merge_historical_proofs({}, twice, {}, trust)), "Duplicate historical baseline proof");
}

}  // namespace
}  // namespace velmora::update_recovery
