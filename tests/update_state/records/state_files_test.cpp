// Records through real files: what is written reads back to the same record,
// and writing what was read gives the same bytes again.

#include "update_state/records/state_files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "fixtures/temp_dir.hpp"
#include "update_state/files/bounded_read.hpp"
#include "update_state/files/limits.hpp"
#include "update_state/records/record_cases.hpp"

namespace velmora::update_state {
namespace {

namespace fs = std::filesystem;
using testing::parse;
using testing::TempDir;

// Sorted so the result does not depend on directory iteration order. The tests use it to check
// that a writer leaves no file in the folder but its target.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The receipt path holds a non-ASCII character and an escaped control character, so round trips
// also cover how strings are escaped.
Committed sample_committed(std::string origin) {
  auto c = deserialize_committed(
      parse(R"({"schema":1,"dataRoot":"/home/u/.local/share/VelmoraAI","appReleaseId":"a","skillSetId":"s",)"
            R"("envelope":{"keyId":"k","payloadBase64":"cA==","signatureBase64":"c2ln"},"appBase64":"YQ==",)"
            R"("skillsBase64":"cw==","receipt":{"txId":"t","installedAt":1,"changes":[{"path":"é/\u001f"}]}})"));
  EXPECT_TRUE(c.has_value());
  // origin is set after parsing, so the same text gives Committed records that differ only in
  // origin, which the journal test relies on.
  c->origin = std::move(origin);
  return *c;
}

Baseline sample_baseline() {
  return Baseline{parse(R"({"schema":1,"installerSha256":"ab","files":[]})"), parse(R"({"sha256":"cd","size":3})"),
                  "legacy-skills", "e30="};
}

// Every field gets a distinct value, so a field that is lost or swapped in a round trip shows up
// as a mismatch. metadata mixes present and absent bytes and parent identities, and roots mixes
// present and absent original and backup identities, covering both the null and the string paths.
RecoveryIntent sample_recovery(Previous previous) {
  RecoveryIntent r;
  r.schema = 2;
  r.phase = "publishing";
  r.workId = std::string(64, 'a');
  r.workIdentity = "1:1";
  r.installIdentity = "1:2";
  r.dataBefore = "1:3";
  r.dataIdentity = "1:4";
  r.dataStageIdentity = "1:5";
  r.target = sample_committed("app-seed");
  r.target.legacyProvenance.push_back({parse(R"({"keyId":"k"})"), "legacyBaseline", "e30="});
  r.previous = std::move(previous);
  r.oldSeed = true;
  r.profile = ProfilePlan{std::string(64, 'b'), parse(R"({"schema":1})"), {"s1", "s2"}};
  r.at = 1'700'000'000;
  r.metadata = {{"install", "committed.json", "e30=", "1:6"},
                {"install", "last-health-timings.json", std::nullopt, "1:6"},
                {"data", "legacy-skill-migration.json", std::nullopt, std::nullopt},
                {"data", "skill-store/active.json", std::nullopt, std::nullopt}};
  r.publications = {{"skill-store", "2:1", "2:2", parse("[]"), true}};
  r.roots = {{"resources", "3:1", "3:2", "3:3"},
             {"zelko-agent.exe", "3:4", "3:5", "3:6"},
             {"distribution.json", std::nullopt, "3:7", std::nullopt},
             {"update-seed", std::nullopt, "3:8", std::nullopt}};
  r.receiptIdentity = "4:1";
  r.writer = {4120, 133512345678901234ull, "5021@4f7c1a2e-9b3d-4e61-8a05-2d6c9e1f7b30"};
  return r;
}

// write, read, write again: the record and the bytes survive.
template <class R>
void round_trip(const fs::path& file, const R& record, Result<void> (*write)(const fs::path&, const R&),
                Result<R> (*read)(const base::JsonValue&)) {
  // The first write also creates the missing folders, and its exact bytes are kept to compare with
  // the second write.
  ASSERT_TRUE(write(file, record).has_value());
  auto first = read_bounded_file(file, kStateFileLimit);
  ASSERT_TRUE(first.has_value()) << first.error();
  auto value = read_json_file(file);
  ASSERT_TRUE(value.has_value()) << value.error();
  auto back = read(*value);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_TRUE(*back == record);
  // Writing the record that was read back must give the same bytes as the first write. This shows
  // that key order, escaping and layout come only from the record, not from how it was built.
  ASSERT_TRUE(write(file, *back).has_value());
  auto second = read_bounded_file(file, kStateFileLimit);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(*second, *first);
  // Only the target file may be in its folder afterwards, so the writer leaves nothing else behind
  // there.
  EXPECT_EQ(entries(file.parent_path()), std::vector<std::string>{file.filename().string()});
}

TEST(RecordStateFiles, RoundTripsThroughRealFiles) {
  TempDir dir;
  const fs::path updates = dir.path() / "install" / ".updates";  // created by the writer

  Committed committed = sample_committed("update");
  round_trip(updates / "committed.json", committed, write_state_committed, deserialize_committed);
  // read_committed, which reads the path itself, must agree with the file-then-deserialize route
  // used inside round_trip.
  auto via_reader = read_committed(updates / "committed.json");
  ASSERT_TRUE(via_reader.has_value()) << via_reader.error();
  EXPECT_TRUE(*via_reader == committed);
  // Each file is removed before the next record, so the folder check in round_trip sees exactly
  // one entry.
  fs::remove(updates / "committed.json");

  Journal journal{1,
                  "00000000-0000-0000-0000-000000000000",
                  sample_committed("app-seed"),
                  sample_committed("update"),
                  "prepared",
                  "1:2",
                  "1:3"};
  round_trip(updates / "journal.json", journal, write_state_journal, deserialize_journal);
  fs::remove(updates / "journal.json");

  Intent intent{1, "copying", "1:2", "1:3", sample_committed("app-seed")};
  // installer.json is kept: the intent and then each recovery intent overwrite it, so the writer
  // must replace an existing file in place.
  round_trip(updates / "installer.json", intent, write_state_intent, deserialize_intent);

  // Previous is tried empty, holding a Committed, and holding a Baseline.
  for (const Previous& previous : {Previous{}, Previous{sample_committed("app-seed")}, Previous{sample_baseline()}}) {
    round_trip(updates / "installer.json", sample_recovery(previous), write_state_recovery_intent,
               deserialize_recovery_intent);
  }
}

TEST(RecordStateFiles, ReadCommittedPassesErrorsOnUnchanged) {
  TempDir dir;
  struct Row {
    std::string name;
    std::optional<std::string> content;  // nullopt: no file
    std::string error;
  };
  // Each error must come through word for word, whether it comes from the file system, the JSON
  // parser or the record reader. "[]" is read as the array form and fails on its length of 0
  // against 11.
  const std::vector<Row> rows = {
      {"no file", std::nullopt, "No such file or directory (os error 2)"},
      {"not JSON", "{\"schema\":1,}", "trailing comma at line 1 column 13"},
      {"a repeated key", R"({"schema":1,"schema":1})", "Duplicate JSON key at line 1 column 20"},
      {"a record error", R"({"dataRoot":"d"})", "missing field `schema`"},
      {"a record that is a list", "[]", "invalid length 0, expected struct Committed with 11 elements"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path file = dir.path() / "committed.json";
    // Clears the file left by the previous row. fs::remove returns false without throwing when the
    // file does not exist, so the first row is fine.
    fs::remove(file);
    if (row.content) testing::write_text(file, *row.content);
    auto read = read_committed(file);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), row.error);
  }
}

TEST(RecordStateFiles, AnUnreadableRecordIsNeverWritten) {
  TempDir dir;
  const fs::path file = dir.path() / "committed.json";
  ASSERT_TRUE(write_state_committed(file, sample_committed("update")).has_value());
  auto before = read_bounded_file(file, kStateFileLimit);
  ASSERT_TRUE(before.has_value());

  Committed deep = sample_committed("update");
  base::JsonValue envelope = base::JsonList{};
  // The envelope becomes one empty list wrapped 70 times, 71 list levels in all, which the writer
  // refuses as too deep.
  for (int i = 0; i < 70; ++i) envelope = base::JsonList{envelope};
  deep.envelope = envelope;
  auto refused = write_state_committed(file, deep);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "JSON depth limit");
  // The refused write leaves the earlier file byte for byte as it was, and leaves no other file in
  // the folder.
  auto after = read_bounded_file(file, kStateFileLimit);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(*after, *before);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"committed.json"});

  Journal journal;
  journal.old = deep;
  // The journal writer refuses in the same way, and journal.json is never created.
  auto journal_refused = write_state_journal(dir.path() / "journal.json", journal);
  ASSERT_FALSE(journal_refused.has_value());
  EXPECT_EQ(journal_refused.error(), "JSON depth limit");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"committed.json"});
}

TEST(RecordStateFiles, AnIntentAtTheSizeLimitIsWrittenAndReadBack) {
  TempDir dir;
  const fs::path file = dir / "installer.json";
  RecoveryIntent record = sample_recovery(Previous{});
  // bytes starts as null. Setting it to the empty string first means that each 'A' added later
  // adds exactly one byte, since 'A' needs no escaping.
  record.metadata[1].bytes = "";
  auto small = encode_recovery_intent(record);
  ASSERT_TRUE(small.has_value());
  // Fills the gap to the limit exactly. For example, with a limit of 1000 and a 400-byte encoding,
  // 600 'A's give 1000 bytes.
  record.metadata[1].bytes = std::string(kRecoveryIntentLimit - small->size(), 'A');

  ASSERT_TRUE(check_recovery_intent_size(encode_recovery_intent(record)->size()).has_value());
  ASSERT_TRUE(write_state_recovery_intent(file, record).has_value());
  // The file is exactly as large as the encoding, so the writer adds nothing to it.
  EXPECT_EQ(fs::file_size(file), kRecoveryIntentLimit);
  auto value = read_json_file(file);
  ASSERT_TRUE(value.has_value()) << value.error();
  auto back = deserialize_recovery_intent(*value);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_TRUE(*back == record);

  // One byte more: the size rule and the writer both refuse, and the file
  // on disk stays as it was.
  record.metadata[1].bytes->push_back('A');
  // The size check and the writer give different messages for the same oversize record.
  auto over = check_recovery_intent_size(encode_recovery_intent(record)->size());
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "Recovery intent exceeds metadata limit");
  auto refused = write_state_recovery_intent(file, record);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "State size limit");
  // The refused write leaves the file at its old size and leaves no other entry in the folder.
  EXPECT_EQ(fs::file_size(file), kRecoveryIntentLimit);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"installer.json"});
}

}  // namespace
}  // namespace velmora::update_state
