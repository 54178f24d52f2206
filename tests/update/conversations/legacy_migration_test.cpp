// The legacy migration through real files: the form check of the
// conversation index and its diagnostic line, the receipt with identities
// computed outside this program, and the install of a legacy skill set from
// an installer payload, including one that stops half way and is run again.

#include "update/conversations/legacy_migration.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "base/encoding/sha256.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/temp_dir.hpp"
#include "signing/legacy.hpp"
#include "signing/release.hpp"
#include "update/conversations/pins.hpp"
#include "update/conversations/receipt.hpp"
#include "update/skill_store/skill_store.hpp"
#include "update/skill_store/skills_catalog.hpp"
#include "update_state/inventory/tree.hpp"

namespace velmora::update {
namespace {

namespace fs = std::filesystem;
using base::JsonList;
using base::JsonObject;
using base::JsonValue;
using testing::error_text;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Wall-clock seconds since the epoch, truncated, used to bracket the establishedAt stamp that the
// receipt writer records.
std::uint64_t now_seconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// ---- read_legacy_conversations ---------------------------------------------

struct LegacyCheckCase {
  const char* name;
  std::string conversations;  // empty: no file
  std::string expected;       // "" for success
  std::string printed;        // what stderr receives
};

// Parameterized over LegacyCheckCase; each row gets its own temporary directory.
class LegacyCheck : public ::testing::TestWithParam<LegacyCheckCase> {};

// Besides the result and stderr, the test checks that no receipt file appears, because reading the
// index must not write one; an absent index is success with nothing printed.
TEST_P(LegacyCheck, ChecksTheIndexAndCountsItsRecords) {
  const LegacyCheckCase& row = GetParam();
  TempDir dir;
  if (!row.conversations.empty()) write_text(dir / "conversations.json", row.conversations);
  ::testing::internal::CaptureStderr();
  const auto result = read_legacy_conversations(dir.path());
  // Stderr is captured around this one call, so the diagnostic line is compared byte for byte,
  // trailing newline included.
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(error_text(result), row.expected);
  EXPECT_EQ(printed, row.printed);
  EXPECT_FALSE(fs::exists(dir / "legacy-skill-migration.json"));
}

// The record count is written between "#3054: " and this suffix; for example, three records print
// "#3054: 3" followed by it.
const std::string kLine = " preserved conversation records; unpinned history cannot resume\n";

// The rows accept a version that is exactly the integer 1 or 2 (1.0 and "2" are refused) and need
// a conversations list whose elements are objects. Records are counted without reading their
// fields, so {} counts; a top-level list fails the version check, and parse errors keep their line
// and column.
INSTANTIATE_TEST_SUITE_P(
    Cases, LegacyCheck,
    ::testing::Values(
        LegacyCheckCase{"no_file", "", "", ""},
        LegacyCheckCase{"empty_version_1", R"({"version":1,"conversations":[]})", "", "#3054: 0" + kLine},
        LegacyCheckCase{"three_records", R"({"version":2,"conversations":[{},{"id":"a"},{"skillSetId":null}]})", "",
                        "#3054: 3" + kLine},
        LegacyCheckCase{"version_3", R"({"version":3,"conversations":[]})", "Unsupported legacy conversations", ""},
        LegacyCheckCase{"version_float", R"({"version":1.0,"conversations":[]})", "Unsupported legacy conversations",
                        ""},
        LegacyCheckCase{"version_text", R"({"version":"2","conversations":[]})", "Unsupported legacy conversations",
                        ""},
        LegacyCheckCase{"no_version", R"({"conversations":[]})", "Unsupported legacy conversations", ""},
        LegacyCheckCase{"conversations_object", R"({"version":2,"conversations":{}})", "Invalid legacy conversations",
                        ""},
        LegacyCheckCase{"no_conversations", R"({"version":2})", "Invalid legacy conversations", ""},
        LegacyCheckCase{"element_not_object", R"({"version":2,"conversations":[{},"c1"]})",
                        "Invalid legacy conversation", ""},
        LegacyCheckCase{"top_level_list", R"([1])", "Unsupported legacy conversations", ""},
        LegacyCheckCase{"trailing_text", R"({"version":2,"conversations":[]} x)",
                        "trailing characters at line 1 column 34", ""}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- write_legacy_skill_migration -------------------------------------------

const std::string kSet(64, '5');
// Fixed 64-character values passed as the skill set id and baseline digest; every receipt id in
// the Receipt rows depends on them.
const std::string kBaseline(64, '6');

// Golden values, computed with Node over the exact file text D and the
// hand-written compact identity array:
//   h=s=>require("crypto").createHash("sha256").update(s).digest("hex")
//   input = h(D); receipt = h('["'+input+'","'+"5".repeat(64)+'","'+"6".repeat(64)+'",'+IDS+']')
struct ReceiptCase {
  const char* name;
  std::string conversations;  // D
  std::string ids;            // IDS, as it must stand in the receipt
  // SHA-256 hex of the exact bytes of conversations, so a single extra space changes it.
  std::string input;
  std::string receipt;
};

class Receipt : public ::testing::TestWithParam<ReceiptCase> {};

// The receipt replaces an older one, is written compact with sorted keys, and leaves the index
// untouched. establishedAt cannot be fixed in advance, so it is bounded by clock reads before and
// after the call and then spliced into the expected text.
TEST_P(Receipt, RecordsTheUnpinnedConversationsOfTheBytesRead) {
  const ReceiptCase& row = GetParam();
  TempDir dir;
  write_text(dir / "conversations.json", row.conversations);
  // A prior receipt is planted to show that a successful write overwrites it.
  write_text(dir / "legacy-skill-migration.json", "an older receipt");
  const std::uint64_t before = now_seconds();
  ASSERT_EQ(error_text(write_legacy_skill_migration(dir.path(), kSet, kBaseline)), "");
  const std::uint64_t after = now_seconds();

  const std::string written = read_text(dir / "legacy-skill-migration.json");
  const auto value = base::parse_json(written);
  ASSERT_TRUE(value.has_value()) << written;
  const JsonValue* established = value->find("establishedAt");
  ASSERT_TRUE(established != nullptr && established->is_u64()) << written;
  EXPECT_GE(established->as_u64(), before);
  EXPECT_LE(established->as_u64(), after);
  EXPECT_EQ(written, R"({"baselineSha256":")" + kBaseline + R"(","conversationIds":)" + row.ids +
                         R"(,"establishedAt":)" + std::to_string(established->as_u64()) + R"(,"inputSha256":")" +
                         row.input + R"(","receiptId":")" + row.receipt + R"(","schema":1,"skillSetId":")" + kSet +
                         R"("})");
  // The index must be byte-identical afterwards; the writer only reads it.
  EXPECT_EQ(read_text(dir / "conversations.json"), row.conversations);
}

// The two file_order rows show that ids keep file order and are not sorted. one_more_space keeps
// the same id list but changes both hashes, since the input hash covers bytes, not the parsed
// value.
INSTANTIATE_TEST_SUITE_P(
    Golden, Receipt,
    ::testing::Values(
        ReceiptCase{"file_order_b_a", R"({"version":2,"conversations":[{"id":"b"},{"id":"a"}]})", R"(["b","a"])",
                    "6e2c8bd0f82f4ffa4313213ce994c3d6dbe695b9ece7c4e4c839cab1495a8ee9",
                    "612e33d1b84668c1aa077819cd6ed7edbacd174d70a3dc1dba69c21e70eff6a2"},
        ReceiptCase{"file_order_a_b", R"({"version":2,"conversations":[{"id":"a"},{"id":"b"}]})", R"(["a","b"])",
                    "e805d660494514a030d81c681e9d7bbb2e35cc49434a39751ddc19b41127c13e",
                    "6b6618344802555950d9eba27456815556a47dab584dbc53c557d2fe6c818b60"},
        // One space more than file_order_b_a.
        ReceiptCase{"one_more_space", R"({"version":2, "conversations":[{"id":"b"},{"id":"a"}]})", R"(["b","a"])",
                    "1eb95ed34450e2f226867d76efa798e84d40047271c8011b941452bc97227386",
                    "0823ede5767f1968fe65be38233f725c2f18eb5c610ab460d2682debd232bd93"},
        ReceiptCase{"no_conversations", R"({"version":1,"conversations":[]})", "[]",
                    "23e4f1b702c838ae7c70d46acfc3e91774bf11f9ea427bc6aae313b4fd41b537",
                    "4a15ae34ca4ba14773e6b638cae78cfeab6fcc65de722ed281a6f4cd374d0d17"},
        // Only an absent pin with pinOrigin absent or "none" is unpinned;
        // whether a conversation can be resumed plays no part.
        ReceiptCase{"pinned_ones_left_out",
                    R"({"version":2,"conversations":[{"id":"n","pinOrigin":"none"},{"id":"p","pinOrigin":null},)"
                    R"({"id":"s","skillSetId":null},{"id":"u","pinOrigin":"user"},{"id":"q","pinOrigin":7},)"
                    R"({"id":"k","skillSetId":")" +
                        std::string(64, 'a') +
                        R"(","build":{"finished":true}},{"id":"z","build":{"finished":false}}]})",
                    R"(["n","z"])", "dc2f4332ab168ef6cb74b44c5f227e702f7da0c2d84554dc7905cf885d327806",
                    "94f8664cd26b43b3c77e9b943f04a2bde186069e3eb1f8ac1bec3c6bd86ec6b9"},
        // The id array is hashed in compact form: quotes escaped, other
        // characters as their UTF-8 bytes.
        ReceiptCase{"escaped_id", "{\"version\":2,\"conversations\":[{\"id\":\"\xc3\xa9t\xc3\xa9 \\\"1\\\"\"}]}",
                    "[\"\xc3\xa9t\xc3\xa9 \\\"1\\\"\"]",
                    "d96d506cd009099e7242b0c846da9feeb912db5ec23fc91f127eb7ba6bcbf341",
                    "671540c38f5cb43725adb0e0f0ab9f01b657727c81507c849483a6cc2e6817e1"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Index texts the receipt writer refuses, paired with the error it must return.
struct RefusedReceiptCase {
  const char* name;
  std::string conversations;
  std::string expected;
};

class RefusedReceipt : public ::testing::TestWithParam<RefusedReceiptCase> {};

// Whatever the refusal, the older receipt must still be there byte for byte afterwards.
TEST_P(RefusedReceipt, KeepsTheOlderReceipt) {
  const RefusedReceiptCase& row = GetParam();
  TempDir dir;
  write_text(dir / "conversations.json", row.conversations);
  write_text(dir / "legacy-skill-migration.json", "an older receipt");
  EXPECT_EQ(error_text(write_legacy_skill_migration(dir.path(), kSet, kBaseline)), row.expected);
  EXPECT_EQ(read_text(dir / "legacy-skill-migration.json"), "an older receipt");
}

// Beyond the version and list checks, every record needs a string id, and a non-object record
// fails the same way. Ids must be unique even when both records are pinned, and the JSON reader
// itself rejects a repeated key.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedReceipt,
    ::testing::Values(
        RefusedReceiptCase{"version_3", R"({"version":3,"conversations":[]})", "Unsupported legacy conversations"},
        RefusedReceiptCase{"version_float", R"({"version":2.0,"conversations":[]})",
                           "Unsupported legacy conversations"},
        RefusedReceiptCase{"conversations_null", R"({"version":1,"conversations":null})",
                           "Invalid legacy conversations"},
        RefusedReceiptCase{"no_id", R"({"version":1,"conversations":[{"id":"a"},{}]})", "Missing string: id"},
        RefusedReceiptCase{"numeric_id", R"({"version":1,"conversations":[{"id":1}]})", "Missing string: id"},
        RefusedReceiptCase{"element_not_object", R"({"version":1,"conversations":["a"]})", "Missing string: id"},
        RefusedReceiptCase{"duplicate_pinned_ids",
                           R"({"version":1,"conversations":[{"id":"a","skillSetId":null},{"id":"a","pinOrigin":"x"}]})",
                           "Duplicate legacy conversation"},
        RefusedReceiptCase{"duplicate_key", R"({"version":1,"version":1,"conversations":[]})",
                           "Duplicate JSON key at line 1 column 22"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Without conversations.json there is nothing to record: the writer succeeds and creates no
// receipt.
TEST(ReceiptWithoutIndex, WritesNothing) {
  TempDir dir;
  EXPECT_EQ(error_text(write_legacy_skill_migration(dir.path(), kSet, kBaseline)), "");
  EXPECT_FALSE(fs::exists(dir / "legacy-skill-migration.json"));
}

// In the same case an existing receipt is neither removed nor rewritten.
TEST(ReceiptWithoutIndex, LeavesAnOlderReceiptAlone) {
  TempDir dir;
  write_text(dir / "legacy-skill-migration.json", "an older receipt");
  EXPECT_EQ(error_text(write_legacy_skill_migration(dir.path(), kSet, kBaseline)), "");
  EXPECT_EQ(read_text(dir / "legacy-skill-migration.json"), "an older receipt");
}

// ---- install_legacy_seed_skills ---------------------------------------------

using velmora::testing::put;

// An installer payload with two legacy skills, the published baseline that
// lists them, and a target whose catalog names that baseline and accepts
// its skill set.
struct Legacy {
  // Declared first because data and source are initialized from it, and members initialize in
  // declaration order.
  TempDir dir;
  fs::path data = dir / "data";
  fs::path source = dir / "legacy-skills";
  // Skills catalog computed from the payload folder; the baseline embeds it and set_id derives
  // from it.
  JsonValue skills;
  JsonValue baseline;
  // Its catalog holds the legacyBaseline descriptor and the compatibleSkillSets list that
  // install_legacy_seed_skills checks.
  VerifiedTarget target;

  // Builds two skills with three files, derives the catalog and a baseline with a fixed installer
  // hash, then describes the compact JSON of that baseline. The compatible list puts another id
  // before the real set id, so acceptance does not rest on the set being first.
  Legacy() {
    fs::create_directories(data);
    put(source / "legacy-notes" / "SKILL.md", "# Notes\n");
    put(source / "legacy-search" / "SKILL.md", "# Search\n");
    put(source / "legacy-search" / "bin" / "query.py", "print('q')\n");
    skills = *signing::skills_catalog_of_folder(source);
    signing::BaselineSpec spec;
    spec.installer_sha256 = std::string(64, '7');
    spec.skills = skills;
    baseline = signing::baseline_value(spec);
    target.catalog = JsonObject{
        {"legacyBaseline", signing::descriptor_value(signing::describe(base::write_json(baseline)))},
        {"compatibleSkillSets", JsonList{std::string(64, 'c'), set_id()}},
    };
  }
  std::string set_id() const { return *verify_skills_catalog(skills); }
  // Looks the skill up in the catalog by id; an unknown id yields an empty revision.
  std::string revision(const std::string& id) const {
    for (const JsonValue& skill : skills.find("skills")->as_list())
      if (skill.find("id")->as_string() == id) return skill.find("revision")->as_string();
    return {};
  }
  // The store path of the skill's package at its catalog revision.
  fs::path package(const std::string& id) const { return skill_package_path(data, id, revision(id)); }
  // Checks one installed package against the files the catalog lists for it, so a test can confirm
  // one package while another is broken; an unknown id fails with "no such skill".
  Result<void> verify_package(const std::string& id) const {
    for (const JsonValue& skill : skills.find("skills")->as_list())
      if (skill.find("id")->as_string() == id)
        return update_state::verify_inventory_tree(package(id), *skill.find("files"));
    return fail("no such skill");
  }
  fs::path store() const { return data / "skill-store"; }
  // A null from means no payload folder is handed to the installer.
  Result<void> install(const fs::path* from) const { return install_legacy_seed_skills(data, target, baseline, from); }
  // Re-points the target's descriptor at the baseline as it now stands.
  void republish() {
    target.catalog.as_object()["legacyBaseline"] =
        signing::descriptor_value(signing::describe(base::write_json(baseline)));
  }
};

struct SeedCase {
  const char* name;
  // Mutates a fresh fixture before the install runs.
  std::function<void(Legacy&)> prepare;
  // False hands the installer a null source.
  bool with_source;
  std::string expected;  // {source} stands for the payload folder
};

class LegacySeed : public ::testing::TestWithParam<SeedCase> {};

// Each refusal must happen before anything is created under skill-store, so the store directory
// must not exist afterwards.
TEST_P(LegacySeed, RefusesBeforeTheStoreIsTouched) {
  const SeedCase& row = GetParam();
  Legacy legacy;
  row.prepare(legacy);
  std::string expected = row.expected;
  // Replaces the first {source} with the payload path as this platform spells it; 8 is the length
  // of "{source}".
  if (auto at = expected.find("{source}"); at != std::string::npos) expected.replace(at, 8, legacy.source.string());
  EXPECT_EQ(error_text(legacy.install(row.with_source ? &legacy.source : nullptr)), expected);
  EXPECT_FALSE(fs::exists(legacy.store()));
}

// A valid skill entry that the payload lacks, used to make a baseline differ from the published
// one.
JsonValue extra_skill() {
  JsonList files{signing::file_entry("SKILL.md", "# Extra\n")};
  return signing::skill_entry("legacy-extra", std::move(files));
}

// A missing descriptor fails on its size field, the same way a malformed one would. After
// republish the descriptor matches, so only the skills checks can refuse. The set id must appear
// in compatibleSkillSets, and the payload must match the catalog file for file; hash and link
// errors name the path under the payload folder.
INSTANTIATE_TEST_SUITE_P(
    Cases, LegacySeed,
    ::testing::Values(
        // The baseline handed in lists one skill more than the published one.
        SeedCase{"baseline_differs_from_descriptor",
                 [](Legacy& l) {
                   // Changed without republish, so the descriptor still describes the original
                   // baseline.
                   l.baseline.as_object()["skills"].as_object()["skills"].as_list().push_back(extra_skill());
                 },
                 true, "Descriptor size/hash mismatch"},
        SeedCase{"no_legacy_baseline_descriptor",
                 [](Legacy& l) { l.target.catalog.as_object().erase("legacyBaseline"); }, true, "Invalid number: size"},
        SeedCase{"published_baseline_with_broken_skills",
                 [](Legacy& l) {
                   // republish makes the descriptor match again, leaving only the skills schema to
                   // refuse.
                   l.baseline.as_object()["skills"].as_object()["schema"] = JsonValue(2);
                   l.republish();
                 },
                 true, "Skill schema"},
        SeedCase{"published_baseline_without_skills",
                 [](Legacy& l) {
                   l.baseline.as_object().erase("skills");
                   l.republish();
                 },
                 true, "Skill schema"},
        SeedCase{"no_compatibility_list", [](Legacy& l) { l.target.catalog.as_object().erase("compatibleSkillSets"); },
                 true, "Missing compatibility"},
        SeedCase{
            "set_not_accepted",
            [](Legacy& l) { l.target.catalog.as_object()["compatibleSkillSets"] = JsonList{std::string(64, 'c')}; },
            true, "Incompatible legacy seed"},
        SeedCase{"no_source_folder", [](Legacy&) {}, false,
                 "Embedded legacy seed is required for migration and repair"},
        SeedCase{"source_lacks_a_file", [](Legacy& l) { fs::remove(l.source / "legacy-search" / "bin" / "query.py"); },
                 true, "Incomplete update inventory"},
        SeedCase{"source_has_an_unlisted_file", [](Legacy& l) { put(l.source / "legacy-notes" / "extra.txt", "x"); },
                 true, "Unexpected update inventory entry"},
        SeedCase{"source_file_changed", [](Legacy& l) { put(l.source / "legacy-notes" / "SKILL.md", "# Notez\n"); },
                 true, "Update hash mismatch: {source}/legacy-notes/SKILL.md"},
        SeedCase{"source_skill_is_a_link",
                 [](Legacy& l) {
                   // The skill folder moves elsewhere and a directory symlink takes its place; the
                   // files behind it are intact, so only the link itself causes the refusal.
                   fs::rename(l.source / "legacy-notes", l.dir / "elsewhere");
                   fs::create_directory_symlink(l.dir / "elsewhere", l.source / "legacy-notes");
                 },
                 true, "Reparse update path: {source}/legacy-notes"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A full install leaves every package verifying against the catalog and the set file named by the
// set id.
TEST(LegacySeedInstall, InstallsEveryPackageAndTheSetFromThePayload) {
  Legacy legacy;
  ASSERT_EQ(error_text(legacy.install(&legacy.source)), "");
  EXPECT_EQ(error_text(verify_skill_packages(legacy.data, legacy.skills)), "");
  EXPECT_TRUE(fs::exists(skill_set_file_path(legacy.data, legacy.set_id())));
  // The payload is only read.
  EXPECT_EQ(read_text(legacy.source / "legacy-notes" / "SKILL.md"), "# Notes\n");
  // A second run with the same inputs keeps the intact packages.
  const auto before = fs::last_write_time(legacy.package("legacy-notes") / "SKILL.md");
  ASSERT_EQ(error_text(legacy.install(&legacy.source)), "");
  EXPECT_EQ(fs::last_write_time(legacy.package("legacy-notes") / "SKILL.md"), before);
}

// A staging folder left by an interrupted run does not block the install: the packages still
// verify and the leftover folder is gone afterwards.
TEST(LegacySeedInstall, ClearsALeftoverStagingSlotFirst) {
  Legacy legacy;
  put(legacy.store() / "staging" / "legacy-installer" / "legacy-notes" / "junk", "left by a crash");
  ASSERT_EQ(error_text(legacy.install(&legacy.source)), "");
  EXPECT_EQ(error_text(verify_skill_packages(legacy.data, legacy.skills)), "");
  EXPECT_FALSE(fs::exists(legacy.store() / "staging" / "legacy-installer" / "legacy-notes"));
}

// An install that stops at its second package keeps the first one and
// writes no set file; once the obstacle is gone, the same call completes.
TEST(LegacySeedInstall, StoppedHalfWayKeepsWhatItInstalledAndCompletesWhenRunAgain) {
  Legacy legacy;
  // legacy-search has a damaged package whose quarantine place is taken.
  put(legacy.package("legacy-search") / "SKILL.md", "# damaged\n");
  put(legacy.store() / "quarantine" / "legacy-installer" / "legacy-search" / "old", "x");

  // The damaged package is to be moved to its quarantine place; that place is taken, so the
  // install stops with this error after legacy-notes is already in place.
  EXPECT_EQ(error_text(legacy.install(&legacy.source)), "Skill quarantine exists");
  EXPECT_EQ(error_text(legacy.verify_package("legacy-notes")), "");
  EXPECT_EQ(read_text(legacy.package("legacy-search") / "SKILL.md"), "# damaged\n");
  // No set file is written while a package is still damaged.
  EXPECT_FALSE(fs::exists(skill_set_file_path(legacy.data, legacy.set_id())));
  // The staged copy of the stopped package stays behind in the slot.
  EXPECT_TRUE(fs::exists(legacy.store() / "staging" / "legacy-installer" / "legacy-search" / "SKILL.md"));

  // Clearing the quarantine place is the only change before the rerun; the leftover staging copy
  // does not stop it.
  fs::remove_all(legacy.store() / "quarantine" / "legacy-installer" / "legacy-search");
  ASSERT_EQ(error_text(legacy.install(&legacy.source)), "");
  EXPECT_EQ(error_text(verify_skill_packages(legacy.data, legacy.skills)), "");
  EXPECT_TRUE(fs::exists(skill_set_file_path(legacy.data, legacy.set_id())));
  // The damaged package ends up in quarantine rather than being deleted.
  EXPECT_EQ(read_text(legacy.store() / "quarantine" / "legacy-installer" / "legacy-search" / "SKILL.md"),
            "# damaged\n");
}

// The calls of an installer that replaces a legacy installation, in their
// order: the index is counted, the pins checked, the legacy set installed
// and the unpinned conversations recorded against it.
TEST(LegacyMigration, RunsThroughAProfile) {
  Legacy legacy;
  // c1 has no pin and an unfinished build, c2 is pinned to the legacy set id, and c3 has pinOrigin
  // "none".
  const std::string index = R"({"version":2,"conversations":[{"id":"c1","build":{"finished":false}},)"
                            R"({"id":"c2","skillSetId":")" +
                            legacy.set_id() + R"(","stageHandoff":{}},{"id":"c3","pinOrigin":"none"}]})";
  write_text(legacy.data / "conversations.json", index);

  ::testing::internal::CaptureStderr();
  const auto counted = read_legacy_conversations(legacy.data);
  // All three records are counted, pinned or not.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "#3054: 3" + kLine);
  ASSERT_EQ(error_text(counted), "");
  // c2's pin is the legacy set id, which the target's compatibleSkillSets contains.
  ASSERT_EQ(error_text(check_conversation_pins(legacy.data, legacy.target)), "");
  ASSERT_EQ(error_text(legacy.install(&legacy.source)), "");
  // The baseline digest is the SHA-256 of the compact baseline JSON, the same text the target's
  // descriptor was made from.
  const std::string digest = base::sha256_hex(base::write_json(legacy.baseline));
  ASSERT_EQ(error_text(write_legacy_skill_migration(legacy.data, legacy.set_id(), digest)), "");

  const auto receipt = base::parse_json(read_text(legacy.data / "legacy-skill-migration.json"));
  ASSERT_TRUE(receipt.has_value());
  // Only c1 and c3, in file order; c2 is left out because it is pinned.
  const JsonList ids{"c1", "c3"};
  EXPECT_EQ(*receipt->find("conversationIds"), JsonValue(ids));
  EXPECT_EQ(*receipt->find("skillSetId"), JsonValue(legacy.set_id()));
  EXPECT_EQ(*receipt->find("baselineSha256"), JsonValue(digest));
  EXPECT_EQ(*receipt->find("inputSha256"), JsonValue(base::sha256_hex(index)));
  // receiptId is recomputed with migration_receipt_id from the same four inputs, so the writer and
  // this helper must agree.
  EXPECT_EQ(*receipt->find("receiptId"),
            JsonValue(migration_receipt_id(base::sha256_hex(index), legacy.set_id(), digest, ids)));
  // The install step of the run leaves every package verifying against the catalog.
  EXPECT_EQ(error_text(verify_skill_packages(legacy.data, legacy.skills)), "");
}

}  // namespace
}  // namespace velmora::update
