// The conversation plan of an installation over profile folders written by
// hand: which indexes and receipts are refused and with which text, which
// skill sets the unfinished conversations require, and the receipt planned
// for a replaced legacy installation (identity computed outside this
// program).

#include "update_recovery/model/conversation_plan.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/encoding/sha256.hpp"
#include "base/json/writer.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/temp_dir.hpp"
#include "signing/release.hpp"
#include "update/conversations/receipt.hpp"
#include "update/skill_store/skill_store.hpp"
#include "update/skill_store/skills_catalog.hpp"

namespace velmora::update_recovery {
namespace {

namespace fs = std::filesystem;
using base::JsonList;
using base::JsonObject;
using base::JsonValue;
using testing::error_text;
using testing::TempDir;
using testing::write_text;

// Distinct 64-character lowercase strings in digest form. The only proof handed to the plan maps
// kProofBaseline to kProofSet, and kOther appears in no list, so pinning to it always counts as
// incompatible.
const std::string kLegacySet(64, '1');
const std::string kLegacyRef(64, '2');
const std::string kProofBaseline(64, '3');
const std::string kProofSet(64, '4');
const std::string kOther(64, '5');

// One conversation: the two dates every conversation needs, then `body`.
std::string conv(const std::string& body) { return R"({"createdAt":"t","updatedAt":"t",)" + body + "}"; }

// An index of version 2 with the given conversations; `extra` adds members
// (by default the required activeConversationId).
std::string index_of(const std::vector<std::string>& conversations,
                     const std::string& extra = R"("activeConversationId":null)") {
  // Joins the conversations with commas. For example, index_of({}) gives
  // {"version":2,"activeConversationId":null,"conversations":[]}, and an empty `extra` drops
  // activeConversationId entirely.
  std::string list;
  for (const std::string& c : conversations) list += (list.empty() ? "" : ",") + c;
  return R"({"version":2,)" + (extra.empty() ? "" : extra + ",") + R"("conversations":[)" + list + "]}";
}

// Build fragments spliced into conv(): kOpen marks a conversation as unfinished, and kDone marks
// it as finished.
const std::string kOpen = R"("build":{"finished":false})";
const std::string kDone = R"("build":{"finished":true})";

// What a row puts into the profile folder and hands to the plan.
struct Scene {
  std::string index;          // "" no conversations.json; "{saved}" is the saved set's id
  bool receipt = false;       // write legacy-skill-migration.json made from `index`
  std::string receipt_input;  // default: SHA-256 of `index`
  // By default the receipt names only c1.
  JsonList receipt_ids{"c1"};
  std::string receipt_set = kProofSet;
  std::string receipt_baseline = kProofBaseline;
  JsonObject receipt_overrides;  // set after the identity is computed; null removes
  // The legacy installation being replaced, if any. When it is set and no receipt is stored, the
  // plan must produce a new receipt.
  std::optional<LegacyExpectation> legacy;
  // Written as the target catalog's compatibleSkillSets, with string entries passed through
  // expand().
  JsonList compatible{kLegacySet, kProofSet, "{saved}"};
  bool install_saved = true;  // the profile's store holds the saved set
};

struct PlanCase {
  const char* name;
  // Runs on a default Scene before any file is written, so it decides everything the test creates.
  std::function<void(Scene&)> prepare;
  std::string expected;                 // "" for success
  std::vector<std::string> required{};  // on success; "{saved}" as above
};

// A profile with one intact saved skill set in its store.
struct Profile {
  TempDir dir;
  fs::path root = dir / "profile";
  std::string saved;

  // Writes a one-file skill folder, builds its catalog and stores the verified set id in `saved`.
  // This runs in the body, after all members including `catalog` have been constructed.
  Profile() {
    EXPECT_TRUE(signing::write_file(dir / "skills" / "notes" / "SKILL.md", "# Notes\n").has_value());
    catalog = *signing::skills_catalog_of_folder(dir / "skills");
    saved = *update::verify_skills_catalog(catalog);
  }
  void install_saved() {
    const fs::path source = dir / "skills";
    // Publishes the saved set into the profile's own store from the local skill folder. A failure
    // stops the test here.
    ASSERT_EQ(error_text(update::install_skill_packages(root, catalog, "test", &source)), "");
  }
  std::string expand(std::string text) const {
    // 7 is the length of "{saved}". Each pass searches again from the start and replaces the next
    // placeholder until none remain.
    for (auto at = text.find("{saved}"); at != std::string::npos; at = text.find("{saved}")) text.replace(at, 7, saved);
    return text;
  }
  JsonValue catalog;
};

class Plan : public ::testing::TestWithParam<PlanCase> {};

TEST_P(Plan, RefusesOrRequiresTheExpectedSets) {
  const PlanCase& row = GetParam();
  Profile profile;
  Scene scene;
  if (row.prepare) row.prepare(scene);
  fs::create_directories(profile.root);
  // The store is filled before the index is written. Rows that turn install_saved off test what
  // happens when a pinned set is absent from the store.
  if (scene.install_saved) profile.install_saved();
  const std::string index = profile.expand(scene.index);
  if (!index.empty()) write_text(profile.root / "conversations.json", index);
  if (scene.receipt) {
    // By default the receipt's input is the digest of the index text actually written, so it
    // matches unless a row supplies another input.
    const std::string input = scene.receipt_input.empty() ? base::sha256_hex(index) : scene.receipt_input;
    // The receipt and its identity are built here from the scene's fields, with establishment time
    // 1'700'000'000.
    JsonValue receipt = update::legacy_skill_migration_receipt(input, scene.receipt_set, scene.receipt_baseline,
                                                               scene.receipt_ids, 1'700'000'000);
    // Overrides are applied after the identity is computed, so changing a covered field leaves a
    // stale identity, while a null value deletes the member.
    for (const auto& [key, value] : scene.receipt_overrides) {
      if (value.is_null())
        receipt.as_object().erase(key);
      else
        receipt.as_object()[key] = value;
    }
    write_text(profile.root / "legacy-skill-migration.json", base::write_json(receipt));
  }
  update::VerifiedTarget target;
  JsonList compatible;
  for (const JsonValue& set : scene.compatible)
    compatible.emplace_back(set.is_string() ? JsonValue(profile.expand(set.as_string())) : set);
  target.catalog = JsonObject{{"compatibleSkillSets", compatible}};
  // The single trusted proof: baseline kProofBaseline vouches for set kProofSet.
  const update::ProofMap proofs{{kProofBaseline, kProofSet}};

  // The current time 1'800'000'000 is later than the receipt's default establishment time.
  const auto plan = plan_conversation_migration(profile.root, target, scene.legacy, proofs, 1'800'000'000);
  // Expected texts may contain "{saved}", since some errors name the saved set.
  ASSERT_EQ(error_text(plan), profile.expand(row.expected));
  if (!plan) return;
  std::vector<std::string> required;
  for (const std::string& set : row.required) required.push_back(profile.expand(set));
  EXPECT_EQ(plan->requiredSets, required);
  // The plan records the digest of the exact index bytes, and nothing when the profile has no
  // index.
  EXPECT_EQ(plan->indexSha, index.empty() ? std::nullopt : std::optional(base::sha256_hex(index)));
  // A receipt is only planned for a legacy installation without one.
  EXPECT_EQ(plan->receipt.has_value(), scene.legacy.has_value() && !scene.receipt && !index.empty());
}

// A legacy installation whose set is kLegacySet and whose reference digest is kLegacyRef. The
// reference becomes the baseline of a newly planned receipt.
const LegacyExpectation kLegacy{kLegacySet, kLegacyRef};

INSTANTIATE_TEST_SUITE_P(
    Index, Plan,
    ::testing::Values(
        PlanCase{"empty_profile", nullptr, ""},
        PlanCase{"empty_profile_replacing_legacy", [](Scene& s) { s.legacy = kLegacy; }, ""},
        PlanCase{"receipt_without_index",
                 [](Scene& s) {
                   // A receipt with no index file. The input is given explicitly because there is
                   // no index text to hash.
                   s.receipt = true;
                   // The plan refuses a receipt when the profile has no conversation index.
                   s.receipt_input = kOther;
                 },
                 "Migration receipt has no conversation index"},
        PlanCase{"version_3",
                 [](Scene& s) { s.index = R"({"version":3,"activeConversationId":null,"conversations":[]})"; },
                 "Unsupported conversation format"},
        PlanCase{"version_2_0",
                 [](Scene& s) { s.index = R"({"version":2.0,"activeConversationId":null,"conversations":[]})"; },
                 "Unsupported conversation format"},
        PlanCase{"conversations_object",
                 [](Scene& s) { s.index = R"({"version":1,"activeConversationId":null,"conversations":{}})"; },
                 "Invalid conversations index"},
        PlanCase{"no_active_id", [](Scene& s) { s.index = index_of({}, ""); }, "Invalid active conversation id"},
        PlanCase{"active_id_unknown",
                 [](Scene& s) { s.index = index_of({conv(R"("id":"c1")")}, R"("activeConversationId":"c2")"); },
                 "Invalid active conversation id"},
        PlanCase{"active_id_number",
                 [](Scene& s) { s.index = index_of({conv(R"("id":"c1")")}, R"("activeConversationId":1)"); },
                 "Invalid active conversation id"},
        PlanCase{"active_id_known",
                 [](Scene& s) { s.index = index_of({conv(R"("id":"c1")")}, R"("activeConversationId":"c1")"); }, ""},
        PlanCase{"empty_id", [](Scene& s) { s.index = index_of({conv(R"("id":"")")}); },
                 "Invalid or duplicate conversation id"},
        PlanCase{"duplicate_id",
                 [](Scene& s) {
                   // Two conversations with the same id. The row expects the same message as an
                   // empty id.
                   s.index = index_of({conv(R"("id":"c1")"), conv(R"("id":"c1")")});
                 },
                 "Invalid or duplicate conversation id"},
        PlanCase{"element_not_object", [](Scene& s) { s.index = index_of({"7"}); }, "Missing string: id"},
        PlanCase{"no_created_at", [](Scene& s) { s.index = index_of({R"({"id":"c1","updatedAt":"t"})"}); },
                 "Missing string: createdAt"},
        PlanCase{"updated_at_number",
                 [](Scene& s) { s.index = index_of({R"({"id":"c1","createdAt":"t","updatedAt":1})"}); },
                 "Missing string: updatedAt"},
        PlanCase{"build_boolean", [](Scene& s) { s.index = index_of({conv(R"("id":"c1","build":true)")}); },
                 "Invalid conversation build"},
        PlanCase{"handoff_list", [](Scene& s) { s.index = index_of({conv(R"("id":"c1","stageHandoff":[])")}); },
                 "Invalid conversation stageHandoff"},
        PlanCase{"build_and_handoff_null",
                 [](Scene& s) { s.index = index_of({conv(R"("id":"c1","build":null,"stageHandoff":null)")}); }, ""},
        PlanCase{"pin_null", [](Scene& s) { s.index = index_of({conv(R"("id":"c1","skillSetId":null)")}); },
                 "Invalid saved skill pin"},
        PlanCase{
            "pin_uppercase",
            [](Scene& s) { s.index = index_of({conv(R"("id":"c1","skillSetId":")" + std::string(64, 'A') + "\"")}); },
            "Invalid SHA256"},
        PlanCase{"pin_origin_number", [](Scene& s) { s.index = index_of({conv(R"("id":"c1","pinOrigin":7)")}); },
                 "Invalid pin origin"},
        PlanCase{"legacy_origin_without_pin",
                 [](Scene& s) { s.index = index_of({conv(R"("id":"c1","pinOrigin":"legacy-baseline")")}); },
                 "Missing saved skill pin"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Which sets the unfinished conversations require. A finished conversation with no stage handoff
// needs no pin, and any pinned set must be compatible or published by the installation.
INSTANTIATE_TEST_SUITE_P(
    Pins, Plan,
    ::testing::Values(
        PlanCase{"finished_unpinned_needs_nothing",
                 [](Scene& s) { s.index = index_of({conv(R"("id":"c1",)" + kDone)}); }, ""},
        PlanCase{"handoff_makes_it_unfinished",
                 [](Scene& s) { s.index = index_of({conv(R"("id":"c1",)" + kDone + R"(,"stageHandoff":{})")}); },
                 "Unfinished dialog has no authenticated skill pin: c1"},
        PlanCase{"build_without_finished_is_unfinished",
                 [](Scene& s) { s.index = index_of({conv(R"("id":"c1","pinOrigin":"none","build":{})")}); },
                 "Unfinished dialog has no authenticated skill pin: c1"},
        PlanCase{"first_failure_in_id_order",
                 [](Scene& s) {
                   // The index lists z before b, but the error names b, so conversations are
                   // checked in sorted id order rather than index order.
                   s.index = index_of({conv(R"("id":"z",)" + kOpen), conv(R"("id":"b",)" + kOpen)});
                 },
                 "Unfinished dialog has no authenticated skill pin: b"},
        PlanCase{"incompatible_pin",
                 [](Scene& s) { s.index = index_of({conv(R"("id":"c1","skillSetId":")" + kOther + "\"," + kOpen)}); },
                 "Saved dialog uses incompatible skill set " + kOther},
        PlanCase{"finished_incompatible_pin_is_fine",
                 [](Scene& s) { s.index = index_of({conv(R"("id":"c1","skillSetId":")" + kOther + "\"," + kDone)}); },
                 ""},
        PlanCase{"saved_set_pin",
                 [](Scene& s) { s.index = index_of({conv(R"("id":"c1","skillSetId":"{saved}",)" + kOpen)}); },
                 "",
                 {"{saved}"}},
        PlanCase{"saved_set_missing_from_store",
                 [](Scene& s) {
                   // The saved set is compatible, but the profile's store lacks it. The error
                   // passes through the operating system's not-found text.
                   s.index = index_of({conv(R"("id":"c1","skillSetId":"{saved}",)" + kOpen)});
                   s.install_saved = false;
                 },
                 "No such file or directory (os error 2)"},
        // Sets that the installation itself publishes need no saved copy.
        PlanCase{"proven_and_legacy_sets_sorted_once",
                 [](Scene& s) {
                   // With no saved copy installed, the proof set and the legacy set still pass.
                   // c3, c1 and c2 reduce to {kLegacySet, kProofSet}, sorted, with each set listed
                   // once.
                   s.legacy = kLegacy;
                   s.install_saved = false;
                   s.index = index_of({conv(R"("id":"c3","skillSetId":")" + kProofSet + "\"," + kOpen),
                                       conv(R"("id":"c1","skillSetId":")" + kLegacySet + "\"," + kOpen),
                                       conv(R"("id":"c2","skillSetId":")" + kProofSet + "\"," + kOpen)});
                 },
                 "",
                 {kLegacySet, kProofSet}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A catalog without compatibleSkillSets is refused even with no legacy installation, no proofs and
// time 0.
TEST(PlanCompatibility, RequiresTheList) {
  Profile profile;
  fs::create_directories(profile.root);
  write_text(profile.root / "conversations.json", index_of({conv(R"("id":"c1")")}));
  update::VerifiedTarget target;
  target.catalog = JsonObject{};
  EXPECT_EQ(error_text(plan_conversation_migration(profile.root, target, std::nullopt, {}, 0)),
            "Missing compatibility");
}

// The stored receipt: its form, identity and trust, pending or applied.
const std::string kPendingIndex = index_of({conv(R"("id":"c1",)" + kOpen), conv(R"("id":"c2","pinOrigin":"none")")});
// The index after a receipt was applied. c1 carries the proof set with a legacy-baseline origin
// and baseline hash, and the index names the baseline and a "{receipt}" placeholder for the
// receipt id.
const std::string kAppliedIndex =
    index_of({conv(R"("id":"c1","skillSetId":")" + kProofSet +
                   R"(","pinOrigin":"legacy-baseline","legacyBaselineHash":")" + kProofBaseline + "\"," + kOpen)},
             R"("activeConversationId":null,"legacySkillMigration":{"baselineSha256":")" + kProofBaseline +
                 R"(","receiptId":"{receipt}"})");

// The receipt id a Scene's default receipt has for an index of that text.
std::string default_receipt_id(const std::string& input, const JsonList& ids) {
  // Computes the receipt identity over input, set, baseline and ids, using the same set and
  // baseline that the Scene defaults give the written receipt.
  return update::migration_receipt_id(input, kProofSet, kProofBaseline, ids);
}

// An applied index naming the receipt made from kPendingIndex with `ids`.
void applied(Scene& s, const JsonList& ids = JsonList{"c1"}) {
  // The receipt's input is the digest of the pending index, because an applied receipt describes
  // the index as it was before migration.
  s.receipt = true;
  s.receipt_ids = ids;
  s.receipt_input = base::sha256_hex(kPendingIndex);
  s.index = kAppliedIndex;
  // 9 is the length of "{receipt}". The placeholder becomes the id of the receipt written for this
  // scene.
  s.index.replace(s.index.find("{receipt}"), 9, default_receipt_id(s.receipt_input, ids));
}

void pending(Scene& s) {
  // The receipt input keeps its default, the digest of kPendingIndex itself. In that index c1 is
  // unfinished and unpinned, and c2 is neither unfinished nor pinned.
  s.receipt = true;
  s.index = kPendingIndex;
}

INSTANTIATE_TEST_SUITE_P(
    Receipt, Plan,
    ::testing::Values(PlanCase{"pending_pins_the_unpinned", pending, "", {kProofSet}},
                      PlanCase{"pending_with_both_ids",
                               [](Scene& s) {
                                 pending(s);
                                 // Naming c2 as well is accepted, even though c2 does not need a
                                 // pin.
                                 s.receipt_ids = JsonList{"c2", "c1"};
                               },
                               "",
                               {kProofSet}},
                      PlanCase{"pending_index_changed",
                               [](Scene& s) {
                                 pending(s);
                                 // The stored input no longer matches the digest of the index on
                                 // disk.
                                 s.receipt_input = std::string(64, 'e');
                               },
                               "Migration input changed"},
                      PlanCase{"pending_names_a_foreign_conversation",
                               [](Scene& s) {
                                 pending(s);
                                 // A pending receipt may name only conversations present in the
                                 // index.
                                 s.receipt_ids = JsonList{"c1", "gone"};
                               },
                               "Foreign migration conversation"},
                      PlanCase{"pending_would_replace_a_pin",
                               [](Scene& s) {
                                 // The receipt names c1 by default, but c1 already has a user pin.
                                 s.receipt = true;
                                 s.index = index_of(
                                     {conv(R"("id":"c1","pinOrigin":"user","skillSetId":")" + kProofSet + "\"")});
                               },
                               "Migration would replace an existing pin"},
                      PlanCase{"applied_keeps_the_pins", [](Scene& s) { applied(s); }, "", {kProofSet}},
                      PlanCase{"applied_skips_missing_conversations",
                               [](Scene& s) {
                                 // Once the receipt is applied, a named conversation missing from
                                 // the index is tolerated, unlike the pending case.
                                 applied(s, JsonList{"c1", "gone"});
                               },
                               "",
                               {kProofSet}},
                      PlanCase{"applied_with_other_baseline",
                               [](Scene& s) {
                                 applied(s);
                                 // 18 is the length of "baselineSha256":" (quotes and colon
                                 // included), so the 64 characters after it are the baseline
                                 // digest, which is replaced with kOther.
                                 const auto at = s.index.find(R"("baselineSha256":")") + 18;
                                 s.index.replace(at, 64, kOther);
                               },
                               "Conflicting applied migration baseline"},
                      PlanCase{"applied_with_other_pin_origin",
                               [](Scene& s) {
                                 applied(s);
                                 // 15 is the length of "legacy-baseline". The origin becomes
                                 // "user" while the pin and hash remain.
                                 s.index.replace(s.index.find("legacy-baseline"), 15, "user");
                               },
                               "Conflicting applied migration pins"},
                      PlanCase{"applied_without_baseline_hash",
                               [](Scene& s) {
                                 applied(s);
                                 // Both names are 18 characters long, so the JSON stays valid
                                 // while c1 loses its legacyBaselineHash member.
                                 s.index.replace(s.index.find("legacyBaselineHash"), 18, "otherBaselineHash1");
                               },
                               "Conflicting applied migration pins"},
                      PlanCase{"schema_2",
                               [](Scene& s) {
                                 pending(s);
                                 s.receipt_overrides["schema"] = JsonValue(2);
                               },
                               "Invalid migration receipt schema"},
                      PlanCase{"schema_1_0",
                               [](Scene& s) {
                                 pending(s);
                                 // 1.0 is refused like 2, so the schema must be written as the
                                 // integer 1.
                                 s.receipt_overrides["schema"] = JsonValue(1.0);
                               },
                               "Invalid migration receipt schema"},
                      PlanCase{"no_input_digest",
                               [](Scene& s) {
                                 pending(s);
                                 // A null override deletes the member from the written receipt.
                                 s.receipt_overrides["inputSha256"] = nullptr;
                               },
                               "Missing string: inputSha256"},
                      PlanCase{"receipt_id_uppercase",
                               [](Scene& s) {
                                 pending(s);
                                 // An uppercase hex id fails the digest form check before any
                                 // identity comparison.
                                 s.receipt_overrides["receiptId"] = std::string(64, 'F');
                               },
                               "Invalid SHA256"},
                      PlanCase{"established_after_the_last_moment",
                               [](Scene& s) {
                                 pending(s);
                                 // One above the largest establishment time the reader accepts.
                                 // The next row shows that the limit itself passes.
                                 s.receipt_overrides["establishedAt"] = JsonValue(std::uint64_t{8'640'000'000'001});
                               },
                               "Invalid number: establishedAt"},
                      PlanCase{"established_at_the_last_moment",
                               [](Scene& s) {
                                 pending(s);
                                 s.receipt_overrides["establishedAt"] = JsonValue(std::uint64_t{8'640'000'000'000});
                               },
                               "",
                               {kProofSet}},
                      PlanCase{"ids_not_a_list",
                               [](Scene& s) {
                                 pending(s);
                                 s.receipt_overrides["conversationIds"] = JsonObject{};
                               },
                               "Invalid migration ids"},
                      PlanCase{"id_not_text",
                               [](Scene& s) {
                                 pending(s);
                                 s.receipt_overrides["conversationIds"] = JsonList{"c1", 2};
                               },
                               "Invalid migration id"},
                      PlanCase{"id_twice",
                               [](Scene& s) {
                                 pending(s);
                                 // The receipt identity is built over the duplicated list, so the
                                 // list itself is refused and not the identity.
                                 s.receipt_ids = JsonList{"c1", "c1"};
                               },
                               "Duplicate migration id"},
                      PlanCase{"ids_reordered_after_signing",
                               [](Scene& s) {
                                 pending(s);
                                 // The identity is built over c1, c2, and the stored list is then
                                 // reordered. The refusal shows that the identity depends on the
                                 // order of ids.
                                 s.receipt_ids = JsonList{"c1", "c2"};
                                 s.receipt_overrides["conversationIds"] = JsonList{"c2", "c1"};
                               },
                               "Invalid migration receipt identity"},
                      PlanCase{"baseline_not_proven",
                               [](Scene& s) {
                                 pending(s);
                                 // No proof vouches for kOther as a baseline.
                                 s.receipt_baseline = kOther;
                               },
                               "Migration receipt has no trusted baseline/set"},
                      PlanCase{"proven_baseline_other_set",
                               [](Scene& s) {
                                 pending(s);
                                 // The baseline is proven, but it vouches for kProofSet and not
                                 // kLegacySet.
                                 s.receipt_set = kLegacySet;
                               },
                               "Migration receipt has no trusted baseline/set"},
                      PlanCase{"receipt_of_another_legacy_release",
                               [](Scene& s) {
                                 pending(s);
                                 // A stored receipt built from the proof baseline conflicts with a
                                 // legacy installation whose expectation names another set and
                                 // reference.
                                 s.legacy = kLegacy;
                               },
                               "Conflicting legacy migration receipt"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Golden receipts: Node over the exact index text D and the hand-written
// compact identity array,
//   h=s=>require("crypto").createHash("sha256").update(s).digest("hex")
//   input = h(D); receiptId = h('["'+input+'","'+"1".repeat(64)+'","'+"2".repeat(64)+'",'+IDS+']')
struct NewReceiptCase {
  const char* name;
  std::string index;  // D
  std::string ids;    // IDS
  std::string input;
  std::string receipt_id;
  // Sets the plan must require for this index.
  std::vector<std::string> required;
};

class NewReceipt : public ::testing::TestWithParam<NewReceiptCase> {};

TEST_P(NewReceipt, PinsTheUnpinnedConversationsToTheLegacySet) {
  const NewReceiptCase& row = GetParam();
  TempDir dir;
  write_text(dir / "conversations.json", row.index);
  update::VerifiedTarget target;
  // Only the legacy set is compatible, and no proofs are given, so unpinned conversations can only
  // be pinned to the legacy set.
  target.catalog = JsonObject{{"compatibleSkillSets", JsonList{kLegacySet}}};
  // The time passed here, 1'700'000'000, is expected back as establishedAt in the planned receipt.
  const auto plan = plan_conversation_migration(dir.path(), target, kLegacy, {}, 1'700'000'000);
  ASSERT_EQ(error_text(plan), "");
  EXPECT_EQ(plan->indexSha, row.input);
  EXPECT_EQ(plan->requiredSets, row.required);
  ASSERT_TRUE(plan->receipt.has_value());
  // The planned receipt is compared as exact compact text with members in alphabetical order, so
  // its form matches the golden digests.
  EXPECT_EQ(base::write_json(*plan->receipt), R"({"baselineSha256":")" + kLegacyRef + R"(","conversationIds":)" +
                                                  row.ids + R"(,"establishedAt":1700000000,"inputSha256":")" +
                                                  row.input + R"(","receiptId":")" + row.receipt_id +
                                                  R"(","schema":1,"skillSetId":")" + kLegacySet + R"("})");
  // Planning only describes the receipt. It does not write the receipt file into the profile.
  EXPECT_FALSE(fs::exists(dir / "legacy-skill-migration.json"));
}

// Both unpinned conversations are listed in index order, b before a, even though a is not
// unfinished. An empty index still gets a receipt with an empty id list and requires no sets.
INSTANTIATE_TEST_SUITE_P(
    Golden, NewReceipt,
    ::testing::Values(NewReceiptCase{"two_unpinned_in_index_order",
                                     R"({"version":2,"activeConversationId":"b","conversations":[)"
                                     R"({"createdAt":"t","updatedAt":"t","id":"b","build":{"finished":false}},)"
                                     R"({"createdAt":"t","updatedAt":"t","id":"a"}]})",
                                     R"(["b","a"])",
                                     "9be5cd8262dd7ead01a1172ad5f072ec489af4330948d25f6756b4aa8d647c95",
                                     "992033e793f6eb7698ae6df61993d2f70d817cbfc919fdb758f930a44d6f63ca",
                                     {kLegacySet}},
                      NewReceiptCase{"no_conversations",
                                     R"({"version":1,"activeConversationId":null,"conversations":[]})",
                                     "[]",
                                     "472f4c0c4eb94c0b48327fe2984c4cc1534c9cc6125ab4b05f1cefbb5500e6f5",
                                     "3ebb628cc91b7aec8b0b30159e299bcb2b10347e396696d7c2c5cd9c39d07703",
                                     {}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(NewReceiptRefusal, NeedsDigestsInTheExpectation) {
  TempDir dir;
  write_text(dir / "conversations.json", index_of({}));
  update::VerifiedTarget target;
  target.catalog = JsonObject{{"compatibleSkillSets", JsonList{kLegacySet}}};
  // The legacy reference "x" is not a digest, so a new receipt cannot be planned.
  EXPECT_EQ(error_text(plan_conversation_migration(dir.path(), target, LegacyExpectation{kLegacySet, "x"}, {}, 0)),
            "Invalid SHA256");
}

TEST(PlanPath, RefusesALinkedProfile) {
  TempDir dir;
  fs::create_directories(dir / "real");
  write_text(dir / "real" / "conversations.json", index_of({}));
  // The profile path is a directory symbolic link to a real folder that holds a valid index.
  fs::create_directory_symlink(dir / "real", dir / "profile");
  update::VerifiedTarget target;
  target.catalog = JsonObject{{"compatibleSkillSets", JsonList{kLegacySet}}};
  // The refusal names the linked path as given, not the folder it points to.
  EXPECT_EQ(error_text(plan_conversation_migration(dir / "profile", target, std::nullopt, {}, 0)),
            "Reparse update path: " + (dir / "profile").string());
}

}  // namespace
}  // namespace velmora::update_recovery
