/*
 * Checks how the committed update record is read from parsed JSON and written back out, using the
 * reads and refuses table helpers. A reads case gives an input document and the exact text
 * expected back; a refuses case gives an input and the exact error message. Input may be an object
 * or an array of seven to eleven slots. Output is always an object with the fields in declaration
 * order, keys of nested objects sorted, omitted optional members filled with defaults, and an
 * empty legacyProvenance list left out. Further tests cover encode_committed's bytes, the value
 * form from committed_to_value, and committed_json_equal, checked in both directions.
 */
#include "update_state/records/committed.hpp"

#include <gtest/gtest.h>

#include "update_state/records/record_cases.hpp"

namespace velmora::update_state {
namespace {

using testing::check_cases;
using testing::parse;
using testing::reads;
using testing::refuses;

// The seven required members, in key order as a parsed document holds them.
const std::string kRequired =
    R"("schema":1,"dataRoot":"C:\\Users\\u\\VelmoraAI","appReleaseId":"aa","skillSetId":"bb",)"
    R"("envelope":{"signatureBase64":"c2ln","keyId":"k1","payloadBase64":"cA=="},)"
    R"("appBase64":"YXBw","skillsBase64":"c2tpbGxz")";
// The same fields as written: in declaration order, envelope keys sorted.
const std::string kRequiredWritten =
    R"("schema":1,"dataRoot":"C:\\Users\\u\\VelmoraAI","appReleaseId":"aa","skillSetId":"bb",)"
    R"("envelope":{"keyId":"k1","payloadBase64":"cA==","signatureBase64":"c2ln"},)"
    R"("appBase64":"YXBw","skillsBase64":"c2tpbGxz")";
// What the writer adds when the input omits these members: an empty seed catalog, an empty origin
// and a null receipt. legacyProvenance is not in this tail because an empty list is not written.
const std::string kDefaultsWritten = R"("seedSkillsBase64":"","origin":"","receipt":null)";
// One legacy proof. It comes back unchanged because its members already appear in declaration
// order (envelope, reference, baselineBase64) and its envelope holds only one key.
const std::string kProof = R"({"envelope":{"keyId":"k0"},"reference":"legacyBaseline","baselineBase64":"e30="})";

// Extra members go after the required ones, and a comma is added only when there are any.
std::string doc(const std::string& extra = "") { return "{" + kRequired + (extra.empty() ? "" : "," + extra) + "}"; }
// The tail defaults to the written defaults; a case that also adds members passes its full tail,
// defaults included.
std::string written(const std::string& tail = kDefaultsWritten) { return "{" + kRequiredWritten + "," + tail + "}"; }

TEST(CommittedRecord, ReadsAndWritesExactly) {
  // Forty copies of kProof on the way in and the same forty on the way out show that a long proof
  // list is kept whole and in order.
  std::string forty_proofs = "[";
  std::string forty_written = "[";
  for (int i = 0; i < 40; ++i) {
    forty_proofs += (i ? "," : "") + kProof;
    forty_written += (i ? "," : "") + kProof;
  }
  forty_proofs += "]";
  forty_written += "]";
  // Errors name one problem only. A wrongly typed member is reported before any missing field;
  // among several wrongly typed members the one whose key sorts first bytewise wins (appBase64
  // before schema); among missing fields the first in declaration order wins. The schema must be
  // an integer in u32 range, so -1, 4294967296, 1.5 and even 1.0 are refused. Arrays need at least
  // the seven required slots, take defaults for the rest, and are refused above eleven.
  std::vector<testing::RecordCase> cases = {
      reads("only the required members take the defaults", doc(), written()),
      reads(
          "every member, proofs last",
          doc(R"("seedSkillsBase64":"c2VlZA==","origin":"update","receipt":{"txId":"t","installedAt":5,"changes":[]},"legacyProvenance":[)" +
              kProof + "]"),
          written(
              R"("seedSkillsBase64":"c2VlZA==","origin":"update","receipt":{"changes":[],"installedAt":5,"txId":"t"},"legacyProvenance":[)" +
              kProof + "]")),
      reads("an empty proof list is left out", doc(R"("legacyProvenance":[])"), written()),
      reads("a null receipt is a null value", doc(R"("receipt":null)"), written()),
      reads(
          "a null envelope reads",
          R"({"schema":1,"dataRoot":"d","appReleaseId":"a","skillSetId":"s","envelope":null,"appBase64":"","skillsBase64":""})",
          R"({"schema":1,"dataRoot":"d","appReleaseId":"a","skillSetId":"s","envelope":null,"appBase64":"","skillsBase64":"",)" +
              kDefaultsWritten + "}"),
      reads("an unknown member is ignored whatever its value", doc(R"("note":{"deep":[1,2,{"x":null}]})"), written()),
      reads(
          "schema 2 is not judged here",
          R"({"schema":2,"dataRoot":"d","appReleaseId":"a","skillSetId":"s","envelope":{},"appBase64":"","skillsBase64":""})",
          R"({"schema":2,"dataRoot":"d","appReleaseId":"a","skillSetId":"s","envelope":{},"appBase64":"","skillsBase64":"",)" +
              kDefaultsWritten + "}"),
      reads(
          "the largest u32 schema",
          R"({"schema":4294967295,"dataRoot":"d","appReleaseId":"a","skillSetId":"s","envelope":{},"appBase64":"","skillsBase64":""})",
          R"({"schema":4294967295,"dataRoot":"d","appReleaseId":"a","skillSetId":"s","envelope":{},"appBase64":"","skillsBase64":"",)" +
              kDefaultsWritten + "}"),
      reads("forty proofs read and write", doc(R"("legacyProvenance":)" + forty_proofs),
            written(kDefaultsWritten + R"(,"legacyProvenance":)" + forty_written)),
      reads("a proof in the array form", doc(R"("legacyProvenance":[[null,"legacyBaseline",""]])"),
            written(kDefaultsWritten +
                    R"(,"legacyProvenance":[{"envelope":null,"reference":"legacyBaseline","baselineBase64":""}])")),
      reads(
          "array form with the seven required fields", R"([1,"d","a","s",{"keyId":"k"},"YQ==","cw=="])",
          R"({"schema":1,"dataRoot":"d","appReleaseId":"a","skillSetId":"s","envelope":{"keyId":"k"},"appBase64":"YQ==","skillsBase64":"cw==",)" +
              kDefaultsWritten + "}"),
      reads(
          "array form with all eleven fields",
          R"([1,"d","a","s",{},"","","seed","app-seed",{"type":"installer"},[)" + kProof + "]]",
          R"({"schema":1,"dataRoot":"d","appReleaseId":"a","skillSetId":"s","envelope":{},"appBase64":"","skillsBase64":"","seedSkillsBase64":"seed","origin":"app-seed","receipt":{"type":"installer"},"legacyProvenance":[)" +
              kProof + "]}"),

      refuses("null", "null", "invalid type: null, expected struct Committed"),
      refuses("a text", R"("x")", R"(invalid type: string "x", expected struct Committed)"),
      refuses("a number", "7", "invalid type: integer `7`, expected struct Committed"),
      refuses("a null proof list", doc(R"("legacyProvenance":null)"), "invalid type: null, expected a sequence"),
      refuses("a proof list given as an object", doc(R"("legacyProvenance":{})"),
              "invalid type: map, expected a sequence"),
      refuses("a null origin", doc(R"("origin":null)"), "invalid type: null, expected a string"),
      refuses("a null seed catalog", doc(R"("seedSkillsBase64":null)"), "invalid type: null, expected a string"),
      refuses("an unknown member inside a proof",
              doc(R"("legacyProvenance":[{"envelope":{},"note":1,"reference":"r","baselineBase64":""}])"),
              "unknown field `note`, expected one of `envelope`, `reference`, `baselineBase64`"),
      refuses("a proof without its baseline", doc(R"("legacyProvenance":[{"envelope":{},"reference":"r"}])"),
              "missing field `baselineBase64`"),
      refuses("a proof that is a text", doc(R"("legacyProvenance":["p"])"),
              R"(invalid type: string "p", expected struct LegacyProvenance)"),
      refuses("a proof array of two", doc(R"("legacyProvenance":[[{},"legacyBaseline"]])"),
              "invalid length 2, expected struct LegacyProvenance with 3 elements"),
      refuses("a proof array of four", doc(R"("legacyProvenance":[[{},"r","",1]])"),
              "invalid length 4, expected fewer elements in array"),
      refuses("a negative schema", R"({"schema":-1})", "invalid value: integer `-1`, expected u32"),
      refuses("a schema above u32", R"({"schema":4294967296})", "invalid value: integer `4294967296`, expected u32"),
      refuses("a fractional schema", R"({"schema":1.5})", "invalid type: floating point `1.5`, expected u32"),
      refuses("schema 1.0 is a float", R"({"schema":1.0})", "invalid type: floating point `1.0`, expected u32"),
      refuses("a text schema", R"({"schema":"1"})", R"(invalid type: string "1", expected u32)"),
      refuses("a member error comes before a missing field", R"({"schema":true,"appReleaseId":"a"})",
              "invalid type: boolean `true`, expected u32"),
      refuses("the bytewise smallest wrong member is reported", R"({"schema":"x","appBase64":7,"dataRoot":"d"})",
              "invalid type: integer `7`, expected a string"),
      refuses("a number for a text", R"({"schema":1,"appReleaseId":5})",
              "invalid type: integer `5`, expected a string"),
      refuses("the first missing field in declaration order", R"({"schema":1,"skillsBase64":"","envelope":{}})",
              "missing field `dataRoot`"),
      refuses("a missing envelope",
              R"({"schema":1,"dataRoot":"d","appReleaseId":"a","skillSetId":"s","appBase64":"","skillsBase64":""})",
              "missing field `envelope`"),
      refuses("a missing skills catalog",
              R"({"schema":1,"dataRoot":"d","appReleaseId":"a","skillSetId":"s","envelope":{},"appBase64":""})",
              "missing field `skillsBase64`"),
      refuses("array form with six elements", R"([1,"d","a","s",{},""])",
              "invalid length 6, expected struct Committed with 11 elements"),
      refuses("array form with twelve elements", R"([1,"d","a","s",{},"","","","",null,[],0])",
              "invalid length 12, expected fewer elements in array"),
      refuses("an empty array", "[]", "invalid length 0, expected struct Committed with 11 elements"),
      refuses("a wrong element in the array form", R"([1,"d",2])", "invalid type: integer `2`, expected a string"),
  };
  // The table holds both reads and refuses cases, so the reading and the writing functions are
  // both handed to check_cases.
  check_cases(cases, deserialize_committed, serialize_committed);
}

TEST(CommittedRecord, EncodesTheFileBytes) {
  // Reading a document that sets origin and then encoding it must give exactly the written text,
  // so encoding follows the same order and defaults as serializing.
  auto record = deserialize_committed(parse(doc(R"("origin":"app-seed")")));
  ASSERT_TRUE(record.has_value()) << record.error();
  auto bytes = encode_committed(*record);
  ASSERT_TRUE(bytes.has_value()) << bytes.error();
  EXPECT_EQ(*bytes, written(R"("seedSkillsBase64":"","origin":"app-seed","receipt":null)"));
}

TEST(CommittedRecord, ValueFormKeepsTheOmissionRule) {
  auto record = deserialize_committed(parse(doc()));
  ASSERT_TRUE(record.has_value()) << record.error();
  const base::JsonValue value = committed_to_value(*record);
  ASSERT_TRUE(value.is_object());
  // Ten members: the seven required and the three defaults. legacyProvenance is absent because the
  // list read was empty.
  EXPECT_EQ(value.as_object().size(), 10u);
  EXPECT_EQ(value.find("legacyProvenance"), nullptr);
  EXPECT_EQ(*value.find("schema"), base::JsonValue(std::uint64_t{1}));
  EXPECT_EQ(*value.find("receipt"), base::JsonValue());

  // Once a proof is added, the member appears and holds a one-element list of that proof's value
  // form, whose members are envelope, reference and baselineBase64.
  record->legacyProvenance.push_back({base::JsonValue("e"), "legacyBaseline", "e30="});
  const base::JsonValue with_proof = committed_to_value(*record);
  ASSERT_NE(with_proof.find("legacyProvenance"), nullptr);
  EXPECT_EQ(*with_proof.find("legacyProvenance"),
            base::JsonValue(base::JsonList{legacy_provenance_to_value(record->legacyProvenance[0])}));
  EXPECT_EQ(legacy_provenance_to_value(record->legacyProvenance[0]),
            parse(R"({"envelope":"e","reference":"legacyBaseline","baselineBase64":"e30="})"));
}

TEST(CommittedRecord, JsonEquality) {
  struct Pair {
    std::string name;
    std::string a;
    std::string b;
    bool equal;
  };
  // Equality follows the JSON meaning. Member order, an empty versus a missing proof list,
  // defaults written or omitted, array versus object form and ignored members make no difference.
  // An integer versus a float, a null versus an empty receipt, another origin and an added proof
  // do.
  const std::vector<Pair> pairs = {
      {"receipt member order", doc(R"("receipt":{"txId":"t","installedAt":1})"),
       doc(R"("receipt":{"installedAt":1,"txId":"t"})"), true},
      {"envelope member order", doc(), "{" + kRequiredWritten + "}", true},
      {"empty proof list versus none", doc(R"("legacyProvenance":[])"), doc(), true},
      {"absent defaults versus written defaults", doc(), written(), true},
      {"array form versus object form", R"([1,"d","a","s",{},"",""])",
       R"({"schema":1,"dataRoot":"d","appReleaseId":"a","skillSetId":"s","envelope":{},"appBase64":"","skillsBase64":""})",
       true},
      {"integer versus float in the receipt", doc(R"("receipt":{"installedAt":1})"),
       doc(R"("receipt":{"installedAt":1.0})"), false},
      {"another origin", doc(R"("origin":"update")"), doc(R"("origin":"app-seed")"), false},
      {"a proof versus none", doc(R"("legacyProvenance":[)" + kProof + "]"), doc(), false},
      {"null receipt versus empty object", doc(R"("receipt":null)"), doc(R"("receipt":{})"), false},
      {"an ignored member does not count", doc(R"("note":1)"), doc(), true},
  };
  for (const auto& p : pairs) {
    // Names the pair in any failure message, since all pairs share one test.
    SCOPED_TRACE(p.name);
    auto a = deserialize_committed(parse(p.a));
    auto b = deserialize_committed(parse(p.b));
    ASSERT_TRUE(a.has_value()) << a.error();
    ASSERT_TRUE(b.has_value()) << b.error();
    // Each pair is compared both ways, so the result must not depend on argument order.
    EXPECT_EQ(committed_json_equal(*a, *b), p.equal);
    EXPECT_EQ(committed_json_equal(*b, *a), p.equal);
  }
}

}  // namespace
}  // namespace velmora::update_state
