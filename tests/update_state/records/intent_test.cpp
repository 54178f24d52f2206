/*
 * Tests the readers and writers for schema-1 intents, schema-2 recovery intents and their
 * `previous` state. It also tests dispatch between the two record kinds on the top-level schema,
 * the four-member recovery space probe, and the size limit on an encoded recovery intent. The
 * string constants are compact written forms that get spliced into whole records. check_cases
 * reads each document and compares the compact text written back, or the exact error text, then
 * reads the written text again.
 */
#include "update_state/records/intent.hpp"

#include <gtest/gtest.h>

#include "update_state/records/record_cases.hpp"

namespace velmora::update_state {
namespace {

using testing::check_cases;
using testing::parse;
using testing::reads;
using testing::refuses;

// A committed record in its written member order, so it can appear unchanged in the expected
// output.
const std::string kTarget =
    R"({"schema":1,"dataRoot":"d","appReleaseId":"a","skillSetId":"s","envelope":{},"appBase64":"","skillsBase64":"","seedSkillsBase64":"","origin":"app-seed","receipt":{"type":"installer"}})";
// A legacy baseline. Its member names use underscores, and the unknown-field errors below list
// them in this order.
const std::string kBaseline =
    R"({"descriptor":{"schema":1},"reference":{"sha256":"ab","size":12},"skills_path":"legacy-skills","raw_base64":"e30="})";
// Four metadata snapshots whose `bytes` are null or base64 text. The size test grows the first
// entry's null `bytes`.
const std::string kMetadata =
    R"([{"scope":"install","path":"committed.json","bytes":null,"parentIdentity":"1:1"},)"
    R"({"scope":"install","path":"last-health-timings.json","bytes":"e30=","parentIdentity":"1:1"},)"
    R"({"scope":"data","path":"legacy-skill-migration.json","bytes":null,"parentIdentity":null},)"
    R"({"scope":"data","path":"skill-store/active.json","bytes":null,"parentIdentity":null}])";
// A root's `original` and `backup` may be null where only a candidate exists.
const std::string kRoots = R"([{"name":"resources","original":"1:2","candidate":"1:3","backup":"1:4"},)"
                           R"({"name":"zelko-agent.exe","original":"1:5","candidate":"1:6","backup":"1:7"},)"
                           R"({"name":"distribution.json","original":null,"candidate":"1:8","backup":null},)"
                           R"({"name":"update-seed","original":null,"candidate":"1:9","backup":null}])";
// The exact text is searched for by `find` below, so it must appear only once in a recovery
// intent.
const std::string kProfile = R"({"indexSha":null,"receipt":null,"requiredSets":[]})";
// Also located with `find`. Dropping `created` from it produces the sub-record error further down.
const std::string kWriter = R"({"pid":4120,"created":133512345678901234})";

// A recovery intent in its written form; `previous` and the three optional
// identities can be varied.
std::string recovery(const std::string& previous = R"({"kind":"empty"})", const std::string& data_before = "null",
                     const std::string& legacy = "null", const std::string& receipt_identity = "null") {
  // The members are in the written order, which is also the order of the 19 positions in the array
  // form. Optional identities are spliced in raw, so callers pass "null" or a quoted string.
  return R"({"schema":2,"phase":"prepared","workId":"w","workIdentity":"2:1","installIdentity":"2:2","dataBefore":)" +
         data_before + R"(,"dataIdentity":"2:3","legacyIdentity":)" + legacy +
         R"(,"dataStageIdentity":"2:4","target":)" + kTarget + R"(,"previous":)" + previous +
         R"(,"oldSeed":false,"profile":)" + kProfile + R"(,"at":1700000000,"metadata":)" + kMetadata +
         R"(,"publications":[],"roots":)" + kRoots + R"(,"receiptIdentity":)" + receipt_identity + R"(,"writer":)" +
         kWriter + "}";
}

// The same intent with its optional identities left out and its members in
// another order.
std::string recovery_without_optionals() {
  // Starts with `writer` and ends with `schema` and `phase`, and leaves out dataBefore,
  // legacyIdentity and receiptIdentity. It reads back as recovery() with those three written as
  // null.
  return R"({"writer":)" + kWriter +
         R"(,"workId":"w","workIdentity":"2:1","installIdentity":"2:2",)"
         R"("dataIdentity":"2:3","dataStageIdentity":"2:4","target":)" +
         kTarget + R"(,"previous":{"kind":"empty"},"oldSeed":false,"profile":)" + kProfile +
         R"(,"at":1700000000,"metadata":)" + kMetadata + R"(,"publications":[],"roots":)" + kRoots +
         R"(,"schema":2,"phase":"prepared"})";
}

// `extra` is spliced in just before the closing brace, so it must start with a comma.
std::string intent(const std::string& extra = "") {
  return R"({"schema":1,"phase":"prepared","installIdentity":"1:2","dataIdentity":"3:4","target":)" + kTarget + extra +
         "}";
}

TEST(IntentRecord, ReadsAndWritesExactly) {
  // Unlike a recovery intent, an intent drops unknown members. A short array and a long array give
  // different length messages. An error inside `target` comes out without any prefix naming the
  // enclosing member.
  check_cases(
      {
          reads("the written form", intent(), intent()),
          reads("an extra member is dropped", intent(R"(,"note":{"a":1})"), intent()),
          reads("the five-element array form", R"([1,"prepared","1:2","3:4",)" + kTarget + "]", intent()),
          refuses("four elements", R"([1,"prepared","1:2","3:4"])",
                  "invalid length 4, expected struct Intent with 5 elements"),
          refuses("six elements", R"([1,"prepared","1:2","3:4",)" + kTarget + ",0]",
                  "invalid length 6, expected fewer elements in array"),
          refuses("no target", R"({"schema":1,"phase":"copying","installIdentity":"1:2","dataIdentity":"3:4"})",
                  "missing field `target`"),
          refuses("a target error passes unchanged", R"({"schema":1,"target":{"schema":"1"}})",
                  R"(invalid type: string "1", expected u32)"),
          refuses("a list is not an intent's phase", R"({"phase":[]})", "invalid type: sequence, expected a string"),
          refuses("a text", R"("intent")", R"(invalid type: string "intent", expected struct Intent)"),
      },
      deserialize_intent, serialize_intent);
}

TEST(RecoveryIntentRecord, ReadsAndWritesExactly) {
  // All 19 members in written order. An unknown member is reported with this full list.
  const std::string all_keys =
      "one of `schema`, `phase`, `workId`, `workIdentity`, `installIdentity`, `dataBefore`, "
      "`dataIdentity`, `legacyIdentity`, `dataStageIdentity`, `target`, `previous`, `oldSeed`, "
      "`profile`, `at`, `metadata`, `publications`, `roots`, `receiptIdentity`, `writer`";
  // The positions follow the written order, with nulls for dataBefore, legacyIdentity and
  // receiptIdentity.
  std::string as_array = R"([2,"prepared","w","2:1","2:2",null,"2:3",null,"2:4",)" + kTarget +
                         R"(,{"kind":"empty"},false,)" + kProfile + ",1700000000," + kMetadata + ",[]," + kRoots +
                         ",null," + kWriter + "]";
  // The same array without the final `writer`, one element short.
  std::string eighteen = R"([2,"prepared","w","2:1","2:2",null,"2:3",null,"2:4",)" + kTarget +
                         R"(,{"kind":"empty"},false,)" + kProfile + ",1700000000," + kMetadata + ",[]," + kRoots +
                         ",null]";
  // insert(1, ...) puts `note` right after the opening brace. The schema-2 row fails on `workId`,
  // the first recovery member the intent's members lack. The `replace` rows swap out the single
  // occurrence of the profile or the writer text.
  check_cases(
      {
          reads("the written form", recovery(), recovery()),
          reads("missing optional identities are written as null", recovery_without_optionals(), recovery()),
          reads("every optional identity present", recovery(R"({"kind":"empty"})", R"("5:1")", R"("5:2")", R"("5:3")"),
                recovery(R"({"kind":"empty"})", R"("5:1")", R"("5:2")", R"("5:3")")),
          reads("a committed previous state", recovery(R"({"kind":"committed","value":)" + kTarget + "}"),
                recovery(R"({"kind":"committed","value":)" + kTarget + "}")),
          reads("a legacy previous state", recovery(R"({"kind":"legacy","value":)" + kBaseline + "}"),
                recovery(R"({"kind":"legacy","value":)" + kBaseline + "}")),
          reads("the nineteen-element array form", as_array, recovery()),
          refuses("eighteen elements", eighteen, "invalid length 18, expected struct RecoveryIntent with 19 elements"),
          refuses("an extra member names every key", recovery().insert(1, R"("note":1,)"),
                  "unknown field `note`, expected " + all_keys),
          refuses("the members of an intent under schema 2",
                  R"({"schema":2,"phase":"prepared","installIdentity":"1:2","dataIdentity":"3:4","target":)" + kTarget +
                      "}",
                  "missing field `workId`"),
          refuses("a null profile", recovery().replace(recovery().find(kProfile), kProfile.size(), "null"),
                  "invalid type: null, expected struct ProfilePlan"),
          refuses("a previous error passes unchanged", recovery(R"({"kind":"Empty"})"),
                  "unknown variant `Empty`, expected one of `empty`, `committed`, `legacy`"),
          refuses("a sub-record error passes unchanged",
                  recovery().replace(recovery().find(kWriter), kWriter.size(), R"({"pid":1})"),
                  "missing field `created`"),
          refuses("a negative time", R"({"at":-5})", "invalid value: integer `-5`, expected u64"),
          refuses("a text flag", R"({"oldSeed":"false"})", R"(invalid type: string "false", expected a boolean)"),
          refuses("a metadata list that is an object", R"({"metadata":{}})", "invalid type: map, expected a sequence"),
      },
      deserialize_recovery_intent, serialize_recovery_intent);
}

// `kind` may be a name or a single-key map holding null, and an array gives the name and then the
// value. `empty` accepts a missing or null value. Every accepted form is written back as an object
// whose `value` appears only for committed and legacy.
TEST(PreviousRecord, ReadsAndWritesExactly) {
  // The variant names in the order the error messages list them.
  const std::string variants = "one of `empty`, `committed`, `legacy`";
  // As the rows show, members are checked in key order and the first failure wins. An unexpected
  // key that sorts before `kind` is reported ahead of a bad kind. A bad `value` is reported ahead
  // of a later extra key. Without `kind`, the value is never examined.
  check_cases(
      {
          reads("empty by name", R"({"kind":"empty"})", R"({"kind":"empty"})"),
          reads("empty with a null value", R"({"kind":"empty","value":null})", R"({"kind":"empty"})"),
          reads("empty as a single-key map", R"({"kind":{"empty":null}})", R"({"kind":"empty"})"),
          reads("empty in the array form", R"(["empty",null])", R"({"kind":"empty"})"),
          reads("committed", R"({"kind":"committed","value":)" + kTarget + "}",
                R"({"kind":"committed","value":)" + kTarget + "}"),
          reads("committed by map tag, value first in the text",
                R"({"value":)" + kTarget + R"(,"kind":{"committed":null}})",
                R"({"kind":"committed","value":)" + kTarget + "}"),
          reads("committed in the array form", R"(["committed",)" + kTarget + "]",
                R"({"kind":"committed","value":)" + kTarget + "}"),
          reads("legacy", R"({"kind":"legacy","value":)" + kBaseline + "}",
                R"({"kind":"legacy","value":)" + kBaseline + "}"),
          reads("legacy in the array form", R"(["legacy",[null,null,"s","r"]])",
                R"({"kind":"legacy","value":{"descriptor":null,"reference":null,"skills_path":"s","raw_base64":"r"}})"),
          refuses("committed without value", R"({"kind":"committed"})", "missing field `value`"),
          refuses("legacy without value", R"({"kind":"legacy"})", "missing field `value`"),
          refuses("empty object", "{}", "missing field `kind`"),
          refuses("value without kind", R"({"value":null})", "missing field `kind`"),
          refuses("a value without kind is not examined", R"({"value":{"bogus":1}})", "missing field `kind`"),
          refuses("empty with a map value", R"({"kind":"empty","value":{}})",
                  "invalid type: map, expected unit variant Previous::Empty"),
          refuses("empty with a false value", R"({"kind":"empty","value":false})",
                  "invalid type: boolean `false`, expected unit variant Previous::Empty"),
          refuses("a capitalised name", R"({"kind":"Empty"})", "unknown variant `Empty`, expected " + variants),
          refuses("a map tag with a payload", R"({"kind":{"legacy":1}})", "invalid type: integer `1`, expected unit"),
          refuses("a map tag with an unknown name", R"({"kind":{"old":null}})",
                  "unknown variant `old`, expected " + variants),
          refuses("an empty map tag", R"({"kind":{}})", "invalid value: map, expected map with a single key"),
          refuses("a map tag with two keys", R"({"kind":{"empty":null,"legacy":null}})",
                  "invalid value: map, expected map with a single key"),
          refuses("a number tag", R"({"kind":7})", "invalid type: integer `7`, expected string or map"),
          refuses("an extra member", R"({"kind":"empty","note":1})",
                  R"(invalid value: string "note", expected "kind" or "value")"),
          refuses("an extra member that needs escaping", R"({"kind":"empty","q\"\\\n":1})",
                  R"(invalid value: string "q\"\\\n", expected "kind" or "value")"),
          refuses("the smallest key decides", R"({"a":1,"kind":"bogus"})",
                  R"(invalid value: string "a", expected "kind" or "value")"),
          refuses("a bad value before an extra member", R"({"kind":"empty","value":1,"zz":1})",
                  "invalid type: integer `1`, expected unit variant Previous::Empty"),
          refuses("a committed payload error passes unchanged", R"({"kind":"committed","value":{"schema":1}})",
                  "missing field `dataRoot`"),
          refuses("a legacy payload error passes unchanged", R"({"kind":"legacy","value":{"skillsPath":""}})",
                  "unknown field `skillsPath`, expected one of `descriptor`, `reference`, `skills_path`, `raw_base64`"),
          refuses("an empty array", "[]", "invalid length 0, expected adjacently tagged enum Previous"),
          refuses("a name alone", R"(["empty"])", "invalid length 1, expected adjacently tagged enum Previous"),
          refuses("three elements", R"(["empty",null,0])", "invalid length 3, expected fewer elements in array"),
          refuses("a map as the array's name", R"([{"empty":null},null])",
                  "invalid type: map, expected variant identifier"),
          refuses("an unknown name in the array", R"(["gone",null])", "unknown variant `gone`, expected " + variants),
          refuses("a bare text", R"("empty")",
                  R"(invalid type: string "empty", expected adjacently tagged enum Previous)"),
          refuses("null", "null", "invalid type: null, expected adjacently tagged enum Previous"),
      },
      deserialize_previous, serialize_previous);
}

// Only a top-level integer schema of 1 or 2 chooses a kind, and the other members are not looked
// at, as with phase "bogus" or a null target. Number forms such as 1.0 and 2e0, a schema nested
// inside another member, and any non-object all get the same refusal.
TEST(InstallerRecordKind, DispatchesOnTheTopLevelSchema) {
  struct Row {
    std::string document;
    std::optional<InstallerRecordKind> kind;  // nullopt: refused
  };
  const std::vector<Row> rows = {
      {R"({"schema":1})", InstallerRecordKind::intent},
      {R"({"schema":2,"phase":"bogus"})", InstallerRecordKind::recovery},
      {R"({"phase":"prepared","schema":1,"target":null})", InstallerRecordKind::intent},
      {R"({})", std::nullopt},
      {R"({"schema":0})", std::nullopt},
      {R"({"schema":3})", std::nullopt},
      {R"({"schema":1.0})", std::nullopt},
      {R"({"schema":2e0})", std::nullopt},
      {R"({"schema":-1})", std::nullopt},
      {R"({"schema":"1"})", std::nullopt},
      {R"({"schema":null})", std::nullopt},
      {R"({"schema":[1]})", std::nullopt},
      {R"({"inner":{"schema":1}})", std::nullopt},
      {R"([1,"prepared"])", std::nullopt},
      {"1", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.document);
    auto kind = installer_record_kind(parse(row.document));
    if (row.kind) {
      // ASSERT keeps the dereference on the next line from running on an error.
      ASSERT_TRUE(kind.has_value()) << kind.error();
      EXPECT_EQ(*kind, *row.kind);
    } else {
      ASSERT_FALSE(kind.has_value());
      EXPECT_EQ(kind.error(), "Unknown installer intent; repair required");
    }
  }
}

// The probe is a four-element array of target, previous, metadata and profile. Each element is
// written exactly as it is inside a full record.
TEST(RecoverySpaceProbe, HoldsTheFourVariableMembers) {
  auto target = deserialize_committed(parse(kTarget));
  auto plan = deserialize_profile_plan(parse(kProfile));
  ASSERT_TRUE(target.has_value() && plan.has_value());
  // A default Previous is written as the empty variant, and the empty metadata list as [].
  auto empty = encode_recovery_space_probe(*target, Previous{}, {}, *plan);
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_EQ(*empty, "[" + kTarget + R"(,{"kind":"empty"},[],)" + kProfile + "]");

  auto baseline = deserialize_baseline(parse(kBaseline));
  // Read only for its four-entry metadata list.
  auto intent_record = deserialize_recovery_intent(parse(recovery()));
  ASSERT_TRUE(baseline.has_value() && intent_record.has_value());
  auto legacy = encode_recovery_space_probe(*target, Previous{*baseline}, intent_record->metadata, *plan);
  ASSERT_TRUE(legacy.has_value()) << legacy.error();
  EXPECT_EQ(*legacy,
            "[" + kTarget + R"(,{"kind":"legacy","value":)" + kBaseline + "}," + kMetadata + "," + kProfile + "]");
}

TEST(RecoveryIntentSize, LimitPassesAndOneByteMoreFails) {
  auto record = deserialize_recovery_intent(parse(recovery()));
  ASSERT_TRUE(record.has_value()) << record.error();
  auto small = encode_recovery_intent(*record);
  ASSERT_TRUE(small.has_value());
  // Grow one snapshot's bytes so that the encoded intent is exactly at the
  // limit, then one byte over it.
  const std::size_t base = small->size() - std::string("null").size() + 2;
  // Guards the unsigned subtraction on the next line against wrapping.
  ASSERT_LT(base, kRecoveryIntentLimit);
  record->metadata[0].bytes = std::string(kRecoveryIntentLimit - base, 'A');
  auto at_limit = encode_recovery_intent(*record);
  ASSERT_TRUE(at_limit.has_value());
  EXPECT_EQ(at_limit->size(), kRecoveryIntentLimit);
  EXPECT_TRUE(check_recovery_intent_size(at_limit->size()).has_value());

  // `bytes` now holds a string, so appending through it is valid.
  record->metadata[0].bytes->push_back('A');
  auto over = encode_recovery_intent(*record);
  ASSERT_TRUE(over.has_value());
  EXPECT_EQ(over->size(), kRecoveryIntentLimit + 1);
  auto refused = check_recovery_intent_size(over->size());
  ASSERT_FALSE(refused.has_value());
  // The limit is inclusive: a size equal to kRecoveryIntentLimit passes, and one byte more is
  // refused.
  EXPECT_EQ(refused.error(), "Recovery intent exceeds metadata limit");
}

}  // namespace
}  // namespace velmora::update_state
