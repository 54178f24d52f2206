// The roll-forward of a committed recovery transaction on transactions built
// from signed material: what it writes into the data root, what earlier
// effects of its own it accepts, and what it refuses.

#include "update_recovery/transaction/committed_projection.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "base/json/writer.hpp"
#include "fixtures/error_text.hpp"
#include "update_recovery/committed_fixtures.hpp"

namespace velmora::update_recovery {
namespace {

using namespace testing;
using velmora::testing::error_text;
using velmora::testing::read_text;

// Receipt that the intent carries in rows using with_receipt; its id is 64 'e' characters and its
// schema is 1.
const JsonValue kReceipt(JsonObject{{"id", JsonValue(std::string(64, 'e'))}, {"schema", JsonValue(1)}});

TEST(CommittedProjection, ProjectsTheTargetOnceAndAcceptsItsOwnEarlierEffects) {
  struct Row {
    const char* name;
    std::function<void(CommittedRecovery&)> change;
    std::string error;
    std::optional<std::string> receipt;  // legacy-skill-migration.json afterwards; none: absent
  };
  // The compact form that write_json produces; the projection writes this when the receipt file is
  // missing.
  const std::string receipt_text = base::write_json(kReceipt);
  const auto with_receipt = [](CommittedRecovery& f) { f.intent.profile.receipt = kReceipt; };
  const std::vector<Row> rows = {
      {"interrupted right after the commit point", [](CommittedRecovery&) {}, "", std::nullopt},
      {"the record already says committed", [](CommittedRecovery& f) { f.intent.phase = "committed"; }, "",
       std::nullopt},
      {"active.json already written into the published store",
       [](CommittedRecovery& f) { write_file(f.store / "active.json", f.active_text()); }, "", std::nullopt},
      {"a missing receipt is published", with_receipt, "", receipt_text},
      {"a receipt already there with the same content",
       [&](CommittedRecovery& f) {
         // Same values as kReceipt but with other spacing: the projection accepts it and keeps the
         // file's own bytes, so it compares content, not bytes.
         with_receipt(f);
         write_file(f.data / "legacy-skill-migration.json",
                    "{ \"schema\": 1, \"id\": \"" + std::string(64, 'e') + "\" }");
       },
       "", "{ \"schema\": 1, \"id\": \"" + std::string(64, 'e') + "\" }"},
      {"a receipt with other content",
       [&](CommittedRecovery& f) {
         with_receipt(f);
         // A receipt with other content is a conflict and is left as found.
         write_file(f.data / "legacy-skill-migration.json", R"({"schema":2})");
       },
       "Committed migration receipt conflict", R"({"schema":2})"},
      {"another active.json inside the published store",
       [](CommittedRecovery& f) { write_file(f.store / "active.json", R"({"schema":1})"); },
       "Committed projection conflicts with owned store publication", std::nullopt},
      {"no identity for the skill store", [](CommittedRecovery& f) { f.intent.publications.clear(); },
       "Committed skill-store identity is missing", std::nullopt},
      {"committed.json is still the old state",
       [](CommittedRecovery& f) { fs::remove(f.install / ".updates" / "committed.json"); }, "Target is not committed",
       std::nullopt},
  };
  for (const Row& row : rows) {
    CommittedRecovery f;
    row.change(f);
    // Read before the call, so a failing row can show that the record was not rewritten.
    const std::string record = read_text(f.install / ".updates" / "installer.json");
    const std::string error = error_text(complete_committed_recovery(f.context, f.intent));
    EXPECT_EQ(error, row.error) << row.name;
    // The receipt file exists exactly when the row gives its expected text.
    EXPECT_EQ(fs::exists(f.data / "legacy-skill-migration.json"), row.receipt.has_value()) << row.name;
    if (row.receipt) {
      EXPECT_EQ(read_text(f.data / "legacy-skill-migration.json"), *row.receipt) << row.name;
    }
    if (row.error.empty()) {
      EXPECT_FALSE(fs::exists(f.install / ".updates" / "installer.json")) << row.name;
      EXPECT_EQ(read_text(f.store / "active.json"), f.active_text()) << row.name;
    } else {
      EXPECT_EQ(read_text(f.install / ".updates" / "installer.json"), record) << row.name;
    }
  }
}

// The installed skill packages are checked before anything is projected.
TEST(CommittedProjection, RefusesADamagedPackageBeforeProjecting) {
  CommittedRecovery f;
  fs::path skill_file;
  // Keeps the last regular file found under packages; only that one is changed.
  for (const auto& entry : fs::recursive_directory_iterator(f.store / "packages"))
    if (entry.is_regular_file()) skill_file = entry.path();
  // Keeping the size the same makes the check report a hash mismatch rather than a size mismatch.
  write_file(skill_file, "changed\n");  // the same size as the signed "# Alpha\n"
  EXPECT_EQ(error_text(complete_committed_recovery(f.context, f.intent)),
            "Update hash mismatch: " + skill_file.string());
  // Once a package fails, active.json is not written and the record is not removed.
  EXPECT_FALSE(fs::exists(f.store / "active.json"));
  EXPECT_TRUE(fs::exists(f.install / ".updates" / "installer.json"));
}

// The record a start finds is read and checked before anything is projected.
TEST(CommittedProjection, ReadsTheRecordFromInstallerJson) {
  CommittedRecovery f;
  // Without an intent the record is read from installer.json, with the same outcome as passing the
  // intent directly.
  EXPECT_EQ(error_text(complete_committed_recovery(f.context)), "");
  EXPECT_FALSE(fs::exists(f.install / ".updates" / "installer.json"));
  EXPECT_EQ(read_text(f.store / "active.json"), f.active_text());

  CommittedRecovery journal_beside;
  // A journal.json beside installer.json makes two pending transactions; this is refused and the
  // record stays.
  write_file(journal_beside.install / ".updates" / "journal.json", "{}");
  EXPECT_EQ(error_text(complete_committed_recovery(journal_beside.context)), "Two pending transactions require repair");
  EXPECT_TRUE(fs::exists(journal_beside.install / ".updates" / "installer.json"));
}

}  // namespace
}  // namespace velmora::update_recovery
