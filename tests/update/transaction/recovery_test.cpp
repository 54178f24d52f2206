// recover_update_journal on journals left by real transactions, and the
// merge rules of record_update_refusal with and without a pending journal.

#include "update/transaction/recovery.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/temp_dir.hpp"
#include "install_fixture.hpp"
#include "prepared_installation.hpp"
#include "update/transaction/apply.hpp"
#include "update/transaction/last_attempt.hpp"
#include "update_state/records/state_files.hpp"

namespace velmora::update {
namespace {

namespace fs = std::filesystem;
using base::JsonObject;
using base::JsonValue;
using testing::kTxId;
using testing::TestRelease;
using velmora::testing::error_text;
using velmora::testing::read_text;
using velmora::testing::TempDir;
using velmora::testing::write_text;

// Tests recover_update_journal on journals left by a real rolled-back transaction, and the merge
// rules of record_update_refusal. Each Recovery test starts from a prepared installation where
// apply_update ran with a health runner that copied journal.json while it was in phase "probing"
// and then failed, so the update was rolled back and the journal removed. A test then alters
// files, writes the captured journal back (edited or not), calls recover_update_journal, and
// checks the error text, whether journal.json is kept, and which release check_installed finds.
// The RecordRefusal rows instead work on a bare temporary directory, with and without a
// journal.json present. `must` asserts that a Result<void> holds a value and prints its error
// otherwise.
void must(const Result<void>& result) { ASSERT_TRUE(result.has_value()) << result.error(); }

// A transaction whose health check failed and was rolled back; the journal
// it had written in phase "probing" is kept to be put back by each test.
class Recovery : public testing::PreparedInstallation {
 protected:
  void SetUp() override {
    PreparedInstallation::SetUp();
    // ASSERT in the base SetUp only returns from that function, so a fatal failure there has to be
    // checked again before using its installation.
    if (HasFatalFailure()) return;
    auto opened = testing::open_test_context(dir.path());
    ASSERT_TRUE(opened) << opened.error();
    context.emplace(std::move(*opened));
    // The flag stays false, so apply_update runs all the way to the health check.
    std::atomic<bool> cancelled{false};
    // The runner reads the journal while apply is inside its health step, which is the only moment
    // the test can see it, and then fails so the transaction rolls back.
    HealthRunner capture = [this](const UpdaterContext& ctx, const fs::path&, const JsonValue&) -> Result<void> {
      journal_text = read_text(ctx.installRoot / ".updates/journal.json");
      return fail("stop here");
    };
    // apply_update must hand back the runner's own text; any other error means the journal was
    // never captured.
    ASSERT_EQ(error_text(apply_update(*context, kTxId, fresh.release.digest, cancelled, capture)), "stop here");
    // Only a journal in phase "probing" is a useful starting point; recovery treats it as a
    // rollback case.
    ASSERT_NE(journal_text.find(R"("phase":"probing")"), std::string::npos);
  }

  fs::path updates() const { return context->installRoot / ".updates"; }
  // Parses the captured text again on each call, so a test can edit its copy without touching
  // journal_text.
  JsonValue journal() const { return *base::parse_strict_json(journal_text, 1 << 27); }
  // Writes the journal back in the compact form produced by write_json, so tests can compare
  // journal.json byte for byte with write_json of the same value.
  void put_journal(const JsonValue& value) { write_text(updates() / "journal.json", base::write_json(value)); }
  void expect_installed(const TestRelease& release) {
    auto state = testing::check_installed(dir.path(), *context, release);
    EXPECT_TRUE(state) << state.error();
  }

  // Empty until SetUp's open_test_context succeeds; every test dereferences it.
  std::optional<UpdaterContext> context;
  // Text of journal.json as read during the failed health check.
  std::string journal_text;
};

// After the rollback no journal.json is left, so recovery must not rewrite last-attempt.json or
// clear the failed tree of the transaction, and the old release stays installed.
TEST_F(Recovery, WithoutAJournalTouchesNothing) {
  const std::string before = read_text(updates() / "last-attempt.json");
  must(recover_update_journal(*context));
  EXPECT_EQ(read_text(updates() / "last-attempt.json"), before);
  EXPECT_TRUE(fs::exists(updates() / "failed" / kTxId / "resources"));
  expect_installed(old);
}

// One row of UnknownJournal: name becomes the test name, key is the journal member to replace,
// value is parsed as JSON and stored there.
struct JournalFault {
  const char* name;
  const char* key;
  const char* value;  // JSON text
};

class UnknownJournal : public Recovery, public ::testing::WithParamInterface<JournalFault> {};

// Each row gives one member a value that recovery does not accept; recovery must refuse it with
// one fixed text and leave the journal exactly as written.
TEST_P(UnknownJournal, IsRefusedAndKept) {
  JsonValue changed = journal();
  // The other members of the probing journal stay as captured, so only the named member can cause
  // the refusal.
  changed.as_object()[GetParam().key] = *base::parse_strict_json(GetParam().value, 1024);
  put_journal(changed);
  EXPECT_EQ(error_text(recover_update_journal(*context)), "Unknown update journal");
  // The file still equals the edited journal, so a refused recovery neither removes nor rewrites
  // it.
  EXPECT_EQ(read_text(updates() / "journal.json"), base::write_json(changed));
}

// The uppercase id is the lowercase transaction id in capitals, so a case-insensitive match would
// wrongly accept it.
INSTANTIATE_TEST_SUITE_P(Fields, UnknownJournal,
                         ::testing::Values(JournalFault{"phase_committed", "phase", R"("committed")"},
                                           JournalFault{"phase_in_capitals", "phase", R"("PREPARED")"},
                                           JournalFault{"schema_2", "schema", "2"},
                                           JournalFault{"uppercase_tx_id", "txId",
                                                        R"("0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9")"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A missing member is reported with the JSON reader's text, not with the generic "Unknown update
// journal".
TEST_F(Recovery, JournalRecordErrorsUseTheReadersText) {
  JsonValue changed = journal();
  changed.as_object().erase("phase");
  put_journal(changed);
  EXPECT_EQ(error_text(recover_update_journal(*context)), "missing field `phase`");
}

TEST_F(Recovery, ReplacedDataRootIsRefused) {
  // The data root is swapped for a copy: same path, another folder.
  const fs::path data = context->dataRoot;
  // Moving the folder away and copying it back leaves the same path and contents, but a different
  // directory.
  fs::rename(data, dir / "data-original");
  fs::copy(dir / "data-original", data, fs::copy_options::recursive);
  // The captured journal is written unchanged, so the changed directory is the only reason for the
  // refusal.
  put_journal(journal());
  EXPECT_EQ(error_text(recover_update_journal(*context)),
            "Pending update directory identity changed; restore the original profile");
  // The journal stays so that recovery can run again once the original folder is back.
  EXPECT_TRUE(fs::exists(updates() / "journal.json"));
}

TEST_F(Recovery, ThirdCommittedStateIsAmbiguous) {
  // committed.json now records the fresh release, which matches neither the rolled-back state nor
  // what the probing journal expects, so recovery cannot decide and refuses.
  must(update_state::write_state_committed(updates() / "committed.json",
                                           testing::seed_record(fresh.release, context->dataRoot)));
  put_journal(journal());
  EXPECT_EQ(error_text(recover_update_journal(*context)), "Ambiguous commit/journal; repair required");
  EXPECT_TRUE(fs::exists(updates() / "journal.json"));
}

TEST_F(Recovery, SecondRollBackWithBothTreesIsAmbiguous) {
  // Copying the live tree to tx/previous leaves both a live tree and a backup; recovery refuses to
  // pick one.
  fs::create_directories(updates() / "tx/previous");
  fs::copy(context->installRoot / "resources", updates() / "tx/previous/resources", fs::copy_options::recursive);
  put_journal(journal());
  EXPECT_EQ(error_text(recover_update_journal(*context)), "Ambiguous rollback resources");
  EXPECT_TRUE(fs::exists(updates() / "journal.json"));
}

// Recreates the state just after the live tree was moved to tx/previous: no resources, and
// distribution.json already from the fresh release.
TEST_F(Recovery, BackupWithoutLiveTreeIsRestoredWithoutAFailedFolder) {
  // With failed removed, the test can show that this path of recovery does not create it.
  fs::remove_all(updates() / "failed");
  fs::create_directories(updates() / "tx/previous");
  fs::rename(context->installRoot / "resources", updates() / "tx/previous/resources");
  // Recovery has to put this distribution.json back too, or expect_installed(old) would fail.
  write_text(context->installRoot / "distribution.json", fresh.release.distribution);
  const std::string before = read_text(updates() / "last-attempt.json");
  put_journal(journal());
  must(recover_update_journal(*context));
  expect_installed(old);
  EXPECT_FALSE(fs::exists(updates() / "failed"));
  EXPECT_FALSE(fs::exists(updates() / "tx/previous"));
  // Restoring the backup leaves last-attempt.json as the rollback wrote it.
  EXPECT_EQ(read_text(updates() / "last-attempt.json"), before);
}

TEST_F(Recovery, DamagedBackupIsNotRestored) {
  fs::create_directories(updates() / "tx/previous");
  fs::rename(context->installRoot / "resources", updates() / "tx/previous/resources");
  // "OLD server" has the same size as the "old server" it replaces, so only the hash check can
  // catch the change.
  write_text(updates() / "tx/previous/resources/app/server.js", "OLD server\n");
  put_journal(journal());
  EXPECT_EQ(error_text(recover_update_journal(*context)),
            "Update hash mismatch: " + (updates() / "tx/previous/resources/app/server.js").string());
  // The damaged backup is left where it is, so the install has no resources folder until someone
  // intervenes; the journal stays for another try.
  EXPECT_FALSE(fs::exists(context->installRoot / "resources"));
  EXPECT_TRUE(fs::exists(updates() / "journal.json"));
}

// ---- record_update_refusal --------------------------------------------------

struct RefusalMerge {
  const char* name;
  // When true, journal.json exists; record_update_refusal only checks that it is there.
  bool journal;
  std::optional<std::string> existing;  // last-attempt.json before; none: absent
  // Expected text of last-attempt.json after the call, compared byte for byte.
  std::string expected;                 // the document afterwards
  std::string error;                    // "" for success
};

class RecordRefusal : public ::testing::TestWithParam<RefusalMerge> {};

// Each row sets up .updates, calls record_update_refusal with error text "E", and compares both
// the returned error and the resulting file.
TEST_P(RecordRefusal, MergesOnlyWhileAJournalIsPending) {
  const RefusalMerge& row = GetParam();
  TempDir dir;
  fs::create_directories(dir / ".updates");
  // The content is not valid JSON; these rows pass only if the journal is not parsed.
  if (row.journal) write_text(dir / ".updates/journal.json", "not even read");
  if (row.existing) write_text(dir / ".updates/last-attempt.json", *row.existing);
  // Only installRoot is set; record_update_refusal needs nothing else from the context in these
  // rows.
  UpdaterContext context;
  context.installRoot = dir.path();
  EXPECT_EQ(error_text(record_update_refusal(context, "E")), row.error);
  EXPECT_EQ(read_text(dir / ".updates/last-attempt.json"), row.expected);
}

// A last-attempt document with several members, used to show that only "error" is replaced.
const std::string kPending = R"({"cleanupPending":true,"error":"old","ok":true,"txId":"T"})";

// Without a journal the file is replaced by {"error":"E"} whatever it held, even unreadable text.
// With a journal, an object keeps its members, gets "E" as its error, and is written with its keys
// in sorted order; an absent file, null or an array become {"error":"E"}; unreadable text makes
// the call fail with the parser's message and the file stays "{".
INSTANTIATE_TEST_SUITE_P(
    Rules, RecordRefusal,
    ::testing::Values(
        RefusalMerge{"fresh_without_journal", false, std::nullopt, R"({"error":"E"})", ""},
        RefusalMerge{"replaces_without_journal", false, R"({"ok":false,"txId":"T"})", R"({"error":"E"})", ""},
        RefusalMerge{"unreadable_ignored_without_journal", false, "{", R"({"error":"E"})", ""},
        RefusalMerge{"keeps_members_with_journal", true, R"({"ok":false,"txId":"T"})",
                     R"({"error":"E","ok":false,"txId":"T"})", ""},
        RefusalMerge{"replaces_only_the_error", true, kPending,
                     R"({"cleanupPending":true,"error":"E","ok":true,"txId":"T"})", ""},
        RefusalMerge{"absent_with_journal", true, std::nullopt, R"({"error":"E"})", ""},
        RefusalMerge{"null_with_journal", true, "null", R"({"error":"E"})", ""},
        RefusalMerge{"array_with_journal_still_recorded", true, "[1,2]", R"({"error":"E"})", ""},
        RefusalMerge{"unreadable_with_journal", true, "{", "{", "EOF while parsing an object at line 1 column 1"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace velmora::update
