/*
 * Tests the journal record reader and writer. Two committed records serve as `old` and `target`,
 * and journal() builds the compact written form with a chosen phase. One table goes through
 * check_cases. A second test re-encodes a read journal after changing its phase and expects only
 * the phase text to differ.
 */
#include "update_state/records/journal.hpp"

#include <gtest/gtest.h>

#include "update_state/records/record_cases.hpp"

namespace velmora::update_state {
namespace {

using testing::check_cases;
using testing::parse;
using testing::reads;
using testing::refuses;

// Has no provenance list and a null receipt, which is the form written when the list is empty.
const std::string kOld =
    R"({"schema":1,"dataRoot":"d","appReleaseId":"a1","skillSetId":"s1","envelope":{},"appBase64":"","skillsBase64":"","seedSkillsBase64":"","origin":"app-seed","receipt":null})";
// Carries one provenance entry, so a non-empty list is written out.
const std::string kTarget =
    R"({"schema":1,"dataRoot":"d","appReleaseId":"a2","skillSetId":"s2","envelope":{},"appBase64":"","skillsBase64":"","seedSkillsBase64":"","origin":"update","receipt":{"txId":"t"},"legacyProvenance":[{"envelope":{},"reference":"legacyBaseline","baselineBase64":""}]})";
const std::string kTx = "00000000-0000-0000-0000-000000000000";

// The members are in written order, and `phase` is spliced in as a quoted string.
std::string journal(const std::string& phase = "prepared") {
  return R"({"schema":1,"txId":")" + kTx + R"(","old":)" + kOld + R"(,"target":)" + kTarget + R"(,"phase":")" + phase +
         R"(","installIdentity":"1:2","dataIdentity":"3:4"})";
}

TEST(JournalRecord, ReadsAndWritesExactly) {
  // replace(0, 11, ...) swaps the leading `{"schema":1`, which is 11 characters, so the schema-2
  // journal reads and is written back as is. kOld.substr drops the closing brace to append an
  // empty provenance list, and writing leaves that list out. Errors from nested records come out
  // without a prefix, and the schema must fit in u32.
  check_cases(
      {
          reads("the written form reads back unchanged", journal(), journal()),
          reads("an additional key is ignored",
                R"({"note":"hello","schema":1,"txId":")" + kTx + R"(","old":)" + kOld + R"(,"target":)" + kTarget +
                    R"(,"phase":"prepared","installIdentity":"1:2","dataIdentity":"3:4"})",
                journal()),
          reads("the seven-element array form",
                R"([1,")" + kTx + R"(",)" + kOld + "," + kTarget + R"(,"prepared","1:2","3:4"])", journal()),
          reads("schema 2 is judged later, not here",
                R"([2,")" + kTx + R"(",)" + kOld + "," + kTarget + R"(,"prepared","1:2","3:4"])",
                journal().replace(0, 11, R"({"schema":2)")),
          reads("empty proof lists are left out of old and target",
                R"([1,"t",)" + kOld.substr(0, kOld.size() - 1) + R"(,"legacyProvenance":[]},)" + kOld +
                    R"(,"probing","1:2","3:4"])",
                R"({"schema":1,"txId":"t","old":)" + kOld + R"(,"target":)" + kOld +
                    R"(,"phase":"probing","installIdentity":"1:2","dataIdentity":"3:4"})"),
          refuses("six elements", R"([1,")" + kTx + R"(",)" + kOld + "," + kTarget + R"(,"prepared","1:2"])",
                  "invalid length 6, expected struct Journal with 7 elements"),
          refuses("eight elements",
                  R"([1,")" + kTx + R"(",)" + kOld + "," + kTarget + R"(,"prepared","1:2","3:4",null])",
                  "invalid length 8, expected fewer elements in array"),
          refuses("no data identity",
                  R"({"schema":1,"txId":"t","old":)" + kOld + R"(,"target":)" + kTarget +
                      R"(,"phase":"prepared","installIdentity":"1:2"})",
                  "missing field `dataIdentity`"),
          refuses("no schema", R"({"txId":"t"})", "missing field `schema`"),
          refuses("a negative schema", R"({"schema":-1})", "invalid value: integer `-1`, expected u32"),
          refuses("a schema above u32", R"({"schema":4294967296})",
                  "invalid value: integer `4294967296`, expected u32"),
          refuses("an error deep in old reads like one at the top", R"({"schema":1,"txId":"t","old":{"schema":1}})",
                  "missing field `dataRoot`"),
          refuses("a target that is a text", R"({"schema":1,"target":"x"})",
                  R"(invalid type: string "x", expected struct Committed)"),
          refuses("a journal that is a number", "1", "invalid type: integer `1`, expected struct Journal"),
      },
      deserialize_journal, serialize_journal);
}

TEST(JournalRecord, ProbingRewriteChangesOnlyThePhase) {
  auto record = deserialize_journal(parse(journal()));
  ASSERT_TRUE(record.has_value()) << record.error();
  // Both encodings come from one record that differs only in its phase, so any other difference
  // between them would come from the encoder.
  auto prepared = encode_journal(*record);
  record->phase = "probing";
  auto probing = encode_journal(*record);
  ASSERT_TRUE(prepared.has_value() && probing.has_value());
  EXPECT_EQ(*prepared, journal("prepared"));
  EXPECT_EQ(*probing, journal("probing"));
}

}  // namespace
}  // namespace velmora::update_state
