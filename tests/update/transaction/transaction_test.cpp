// apply_update and commit_update on a real installation with signed
// releases: the committed road, every refusal of apply in its order, the
// four cancellation checks, a failing or meddling health check, the change
// list, the expectation handed to the health check, cleanup and abandon_next.

#include "update/transaction/apply.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/hook_at.hpp"
#include "fixtures/temp_dir.hpp"
#include "install_fixture.hpp"
#include "platform/basics/test_hooks.hpp"
#include "prepared_installation.hpp"
#include "update/transaction/change_list.hpp"
#include "update/transaction/folders.hpp"
#include "update/transaction/last_attempt.hpp"
#include "update/transaction/recovery.hpp"
#include "update_state/files/bounded_read.hpp"
#include "update_state/files/state_writer.hpp"
#include "update_state/records/state_files.hpp"

namespace velmora::update {
namespace {

namespace fs = std::filesystem;
using base::JsonList;
using base::JsonObject;
using base::JsonValue;
using testing::kTxId;
using testing::TestRelease;
using velmora::testing::error_text;
using velmora::testing::read_text;
using velmora::testing::TempDir;
using velmora::testing::write_text;

// Tests apply_update and its helpers on a real installation with the old release installed and the
// fresh one staged under kTxId. Each Transaction test opens a context and runs apply_update with
// the fixture's cancel flag and health runner; the runner counts its calls and records the
// expectation it gets and the expected.json it finds. Named test-hook points inside the
// transaction are used through HookAt and set_observer to inject faults, set the cancel flag or
// record how far apply got. ApplyRefusal rows follow the order in which apply checks its input,
// CancelAt covers the four cancel checks, and ChangeList calls build_change_list directly on small
// catalogs. `must` asserts that a Result<void> holds a value and prints its error otherwise.
void must(const Result<void>& result) { ASSERT_TRUE(result.has_value()) << result.error(); }

using velmora::testing::HookAt;

// An installed old release with the new one staged for kTxId.
class Transaction : public testing::PreparedInstallation {
 protected:
  void SetUp() override {
    PreparedInstallation::SetUp();
    // ASSERT in the base SetUp only returns from that function, so its fatal failure has to be
    // checked here.
    if (HasFatalFailure()) return;
    auto opened = testing::open_test_context(dir.path());
    ASSERT_TRUE(opened) << opened.error();
    context.emplace(std::move(*opened));
  }

  // Passes the fixture's cancelled and health, so a test changes them before calling.
  Result<void> apply(std::string_view tx_id, std::string_view digest) {
    return apply_update(*context, tx_id, digest, cancelled, health);
  }
  // The request the staged release was prepared for.
  Result<void> apply() { return apply(kTxId, fresh.release.digest); }

  fs::path install() const { return context->installRoot; }
  fs::path data() const { return context->dataRoot; }
  fs::path updates() const { return install() / ".updates"; }
  // read_text of the last-attempt document; tests compare the whole text.
  std::string last_attempt() const { return read_text(updates() / "last-attempt.json"); }

  void expect_installed(const TestRelease& release) {
    auto state = testing::check_installed(dir.path(), *context, release);
    EXPECT_TRUE(state) << state.error();
  }

  std::optional<UpdaterContext> context;
  // apply_update reads this flag at its cancel checks; tests and hooks set it.
  std::atomic<bool> cancelled{false};
  int health_runs = 0;
  JsonValue seen_expectation;
  std::string seen_expected_file;
  // Default health runner: succeeds and keeps both the expectation object and the expected.json
  // text from the workspace, so tests can compare the two.
  HealthRunner health = [this](const UpdaterContext&, const fs::path& workspace, const JsonValue& expectation) {
    ++health_runs;
    seen_expectation = expectation;
    seen_expected_file = read_text(workspace / "expected.json");
    return ok();
  };
};

// On the committed path the journal, next, the backup, the health workspace and the skill staging
// folder are all gone afterwards.
TEST_F(Transaction, CommitsTheStagedReleaseAndCleansUp) {
  must(apply());
  expect_installed(fresh);
  EXPECT_EQ(health_runs, 1);
  // last-attempt.json holds only ok and txId when nothing failed.
  EXPECT_EQ(last_attempt(), R"({"ok":true,"txId":")" + std::string(kTxId) + R"("})");
  for (const char* gone : {"journal.json", "next", "tx/previous", "health/0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9"})
    EXPECT_FALSE(fs::exists(updates() / gone)) << gone;
  EXPECT_FALSE(fs::exists(data() / "skill-store/staging" / kTxId));
  // The highest.json watermark now names the fresh catalog with sequence 2.
  EXPECT_EQ(read_text(updates() / "highest.json"), R"({"digest":")" + fresh.release.digest + R"(","sequence":2})");

  const auto committed = update_state::read_committed(updates() / "committed.json");
  ASSERT_TRUE(committed) << committed.error();
  // origin "update" marks a state written by a transaction.
  EXPECT_EQ(committed->origin, "update");
  EXPECT_EQ(committed->seedSkillsBase64, committed->skillsBase64);  // no seed-skills.json staged
  EXPECT_EQ(*committed->receipt.find("txId"), JsonValue(std::string(kTxId)));
  // installedAt is stored as an unsigned integer.
  EXPECT_TRUE(committed->receipt.find("installedAt")->is_u64());
  const JsonValue active = *update_state::read_json_file(data() / "skill-store/active.json");
  // active.json of the skill store names the transaction that installed it.
  EXPECT_EQ(*active.find("txId"), JsonValue(std::string(kTxId)));
}

// The receipt lists changed components first, then skills: changed, new, and removed.
TEST_F(Transaction, ReceiptListsChangedComponentsThenSkills) {
  must(apply());
  const auto committed = update_state::read_committed(updates() / "committed.json");
  ASSERT_TRUE(committed) << committed.error();
  const JsonValue beta_old = *base::parse_strict_json(old.release.skills, 1 << 23);
  const JsonValue beta_new = *base::parse_strict_json(fresh.release.skills, 1 << 23);
  // Looks up a skill's revision in a catalog; returns an empty string when the id is absent, which
  // would make the expected text differ.
  auto revision = [](const JsonValue& catalog, const std::string& id) {
    for (const JsonValue& skill : catalog.find("skills")->as_list())
      if (skill.find("id")->as_string() == id) return skill.find("revision")->as_string();
    return std::string();
  };
  // ui keeps revision 2…2 and goes from 2.0.0 to 2.1.0; "new" has no previous version or revision,
  // so both are null; beta changes revision, gamma is new, delta is removed and carries
  // "action":"removed".
  const std::string expected =
      R"([{"id":"ui","previousRevision":")" + std::string(64, '2') + R"(","previousVersion":"2.0.0","revision":")" +
      std::string(64, '2') + R"(","type":"component","version":"2.1.0"},)" +
      R"({"id":"new","previousRevision":null,"previousVersion":null,"revision":")" + std::string(64, '4') +
      R"(","type":"component","version":"0.1.0"},)" + R"({"id":"beta","previousRevision":")" +
      revision(beta_old, "beta") + R"(","revision":")" + revision(beta_new, "beta") + R"(","type":"skill"},)" +
      R"({"id":"gamma","previousRevision":null,"revision":")" + revision(beta_new, "gamma") + R"(","type":"skill"},)" +
      R"({"action":"removed","id":"delta","previousRevision":")" + revision(beta_old, "delta") +
      R"(","type":"skill"}])";
  EXPECT_EQ(base::write_json(*committed->receipt.find("changes")), expected);
}

// The expectation given to the health check is the one written to expected.json, keys in bytewise
// order, with allowInsecure first.
TEST_F(Transaction, HealthCheckGetsTheTargetsExpectation) {
  must(apply());
  const std::string prefix =
      std::string(R"({"allowInsecure":)") + (context->trust.allowInsecure ? "true" : "false") + R"(,"app":{)";
  EXPECT_EQ(seen_expected_file.substr(0, prefix.size()), prefix);
  // The file must be exactly write_json of the object passed in, so a health script and the runner
  // see the same data.
  EXPECT_EQ(base::write_json(seen_expectation), seen_expected_file);
  // skillStore is the skill-store folder under the data root.
  EXPECT_EQ(*seen_expectation.find("skillStore"), JsonValue((data() / "skill-store").string()));
  EXPECT_EQ(*seen_expectation.find("appReleaseId"), JsonValue(fresh.release.app_release_id));
  EXPECT_EQ(*seen_expectation.find("skillSetId"), JsonValue(fresh.release.skill_set_id));
  EXPECT_EQ(*seen_expectation.find("app"), *base::parse_strict_json(fresh.release.app, 1 << 23));
  EXPECT_EQ(*seen_expectation.find("baseUrl"), JsonValue(context->trust.baseUrl));
}

TEST_F(Transaction, SameReleaseWithoutStagedTreeSwapsNothing) {
  // The installed release staged again (same signed catalog), without a
  // resources folder: nothing is swapped, the journal still moves to
  // "probing" and distribution.json is still rewritten.
  fs::remove_all(updates() / "next");
  // Stages the installed release again under kTxId with the old catalog and resources.
  must(signing::write_next(install(), old.release, kTxId, old.resources));
  fs::remove_all(updates() / "next/resources");
  // Replaces distribution.json with "{}" before apply.
  write_text(install() / "distribution.json", "{}");
  std::vector<std::string> reached;
  // Records every hook point whose name starts with "transaction.", in order reached.
  platform::test_hooks::set_observer([&reached](std::string_view point, std::string_view) {
    if (point.starts_with("transaction.")) reached.emplace_back(point);
  });
  const auto applied = apply(kTxId, old.release.digest);
  // Cleared before the assertion, because a failing ASSERT returns and would leave the observer
  // installed.
  platform::test_hooks::clear_observer();
  must(applied);
  auto was_reached = [&reached](const char* point) {
    return std::find(reached.begin(), reached.end(), point) != reached.end();
  };
  EXPECT_FALSE(was_reached("transaction.previous-created"));
  EXPECT_FALSE(was_reached("transaction.resources-swapped"));
  EXPECT_TRUE(was_reached("transaction.journal-probing"));
  EXPECT_TRUE(was_reached("transaction.distribution-written"));
  expect_installed(old);
  const auto committed = update_state::read_committed(updates() / "committed.json");
  // Same catalogs on both sides, so the receipt's change list is empty.
  EXPECT_EQ(base::write_json(*committed->receipt.find("changes")), "[]");
}

TEST_F(Transaction, InstalledPackagesNeedNoStagedCopy) {
  // alpha is the same in both releases and installed already.
  fs::remove_all(data() / "skill-store/staging" / kTxId / "alpha");
  must(apply());
  expect_installed(fresh);
}

// ---- refusals, in the order apply checks them ------------------------------

struct Refusal {
  const char* name;
  // Breaks one thing; gets the fixture, may change the request.
  std::function<void(Transaction&, std::string& tx, std::string& digest)> breakage;
  // The expected text, given the fixture.
  std::function<std::string(Transaction&)> expected;
};

// The using-declarations make these protected members public, so the row lambdas, which are not
// members, can reach them after a static_cast.
class ApplyRefusal : public Transaction, public ::testing::WithParamInterface<Refusal> {
 public:
  using Transaction::cancelled;
  using Transaction::data;
  using Transaction::fresh;
  using Transaction::install;
  using Transaction::old;
  using Transaction::updates;
};

// Every row must fail before the journal is written: health never runs, committed.json and the
// live tree are unchanged, and no last-attempt.json appears, because these refusals are not
// recorded.
TEST_P(ApplyRefusal, RefusesBeforeTheJournalAndChangesNothing) {
  const Refusal& row = GetParam();
  std::string tx(kTxId), digest = fresh.release.digest;
  row.breakage(*this, tx, digest);
  const std::string committed_before = read_text(updates() / "committed.json");
  EXPECT_EQ(error_text(apply(tx, digest)), row.expected(*this));
  EXPECT_EQ(health_runs, 0);
  EXPECT_EQ(read_text(updates() / "committed.json"), committed_before);
  EXPECT_TRUE(fs::exists(install() / "resources/app/server.js"));
  EXPECT_EQ(read_text(install() / "resources/app/server.js"), "old server\n");
  EXPECT_FALSE(fs::exists(updates() / "last-attempt.json"));
}

// Expected text that does not depend on the fixture.
auto fixed(std::string value) {
  return [value](Transaction&) { return value; };
}
using velmora::testing::put;

// Well-formed digest, 64 hex characters, that is not the staged catalog's digest.
const std::string kOtherDigest(64, 'e');

INSTANTIATE_TEST_SUITE_P(Order, ApplyRefusal,
                         ::
                             testing::Values(Refusal{"journal_pending_beats_cancel_and_missing_plan",
                                                     [](Transaction& fx, std::string&, std::string&) {
                                                       // Three faults at once; the pending journal must be
                                                       // reported first.
                                                       auto& f = static_cast<ApplyRefusal&>(fx);
                                                       put(f.updates() / "journal.json", "{}");
                                                       fs::remove(f.updates() / "next/plan.json");
                                                       f.cancelled = true;
                                                     },
                                                     fixed("An update requires recovery")},
                                             Refusal{"cancelled_before_anything",
                                                     [](Transaction& fx, std::string& tx, std::string&) {
                                                       static_cast<ApplyRefusal&>(fx).cancelled = true;
                                                       // Cancellation must be checked before the
                                                       // transaction id, or "NOT-A-TX" would be refused as
                                                       // invalid.
                                                       tx = "NOT-A-TX";
                                                     },
                                                     fixed("Update cancelled before commit")},
                                             Refusal{"committed_state_unreadable",
                                                     [](Transaction& fx, std::string& tx, std::string&) {
                                                       // The committed state is read before the id is
                                                       // checked, so its parse error wins over the bad id.
                                                       put(static_cast<ApplyRefusal&>(fx).updates() / "committed.json",
                                                           "{");
                                                       tx = "NOT-A-TX";
                                                     },
                                                     fixed("EOF while parsing an object at line 1 column 1")},
                                             Refusal{"uppercase_tx_id",
                                                     [](Transaction&, std::string& tx, std::string&) {
                                                       // The transaction id in capitals; only the lowercase
                                                       // form is accepted.
                                                       tx = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9";
                                                     },
                                                     fixed("Invalid transaction id")},
                                             Refusal{"short_digest",
                                                     [](Transaction&, std::string&, std::string& digest) {
                                                       // 63 hex characters instead of 64.
                                                       digest.pop_back();
                                                     },
                                                     fixed("Invalid SHA256")},
                                             Refusal{"plan_schema_float",
                                                     [](Transaction& fx, std::string& tx, std::string& digest) {
                                                       // schema 1.0 is a float, not the integer 1, and is
                                                       // refused as a mismatch although digest and txId
                                                       // match.
                                                       put(static_cast<ApplyRefusal&>(fx).updates() / "next/plan.json",
                                                           R"({"digest":")" + digest + R"(","schema":1.0,"txId":")" +
                                                               tx + R"("})");
                                                     },
                                                     fixed("Transaction plan mismatch")},
                                             Refusal{"plan_names_another_digest",
                                                     [](Transaction&, std::string&, std::string& digest) {
                                                       // The plan still names the staged digest, so the
                                                       // request no longer matches it.
                                                       digest = kOtherDigest;
                                                     },
                                                     fixed("Transaction plan mismatch")},
                                             Refusal{"envelope_missing",
                                                     [](Transaction& fx, std::string&, std::string&) {
                                                       fs::remove(static_cast<ApplyRefusal&>(fx).updates() /
                                                                  "next/envelope.json");
                                                     },
                                                     fixed("No such file or directory (os error 2)")},
                                             Refusal{"app_one_byte_over_limit",
                                                     [](Transaction& fx, std::string&, std::string&) {
                                                       put(static_cast<ApplyRefusal&>(fx).updates() / "next/app.json",
                                                           std::string(8388609, ' '));
                                                     },
                                                     [](Transaction& fx) {
                                                       return "File limit: " +
                                                              (static_cast<ApplyRefusal&>(fx).updates() /
                                                               "next/app.json")
                                                                  .string();
                                                     }},
                                             Refusal{"skills_catalog_invalid",
                                                     [](Transaction& fx, std::string&, std::string&) {
                                                       // schema 2 makes the skill catalog invalid even with
                                                       // an empty skills list.
                                                       put(static_cast<ApplyRefusal&>(fx).updates() /
                                                               "next/skills.json",
                                                           R"({"schema":2,"skills":[]})");
                                                     },
                                                     fixed("Skill schema")},
                                             Refusal{"app_bytes_not_the_signed_ones",
                                                     [](Transaction& fx, std::string&, std::string&) {
                                                       auto& f = static_cast<ApplyRefusal&>(fx);
                                                       // Valid app.json of another release; its size or
                                                       // hash differs from what the signed catalog
                                                       // describes.
                                                       put(f.updates() / "next/app.json", f.old.release.app);
                                                     },
                                                     fixed("Descriptor size/hash mismatch")},
                                             Refusal{"plan_and_request_name_another_catalog",
                                                     [](Transaction& fx, std::string& tx, std::string& digest) {
                                                       // Request and plan now agree, so the refusal comes
                                                       // from the staged catalog, whose digest is not
                                                       // kOtherDigest.
                                                       digest = kOtherDigest;
                                                       put(static_cast<ApplyRefusal&>(fx).updates() / "next/plan.json",
                                                           signing::plan_text(tx, digest));
                                                     },
                                                     fixed("Transaction catalog digest mismatch")},
                                             Refusal{"saved_conversation_pins_an_unaccepted_set",
                                                     [](Transaction& fx, std::string&, std::string&) {
                                                       // A saved conversation that pins a skill set id the
                                                       // update does not accept blocks the update.
                                                       put(static_cast<ApplyRefusal&>(fx).data() / "conversations.json",
                                                           R"({"version":2,"conversations":[{"skillSetId":")" +
                                                               std::string(64, 'f') +
                                                               R"(","build":{"finished":false}}]})");
                                                     },
                                                     fixed("Saved dialog uses incompatible skill set " +
                                                           std::string(64, 'f'))},
                                             Refusal{"staged_tree_changed",
                                                     [](Transaction& fx, std::string&, std::string&) {
                                                       // "changed after staging\n" is 22 bytes; the staged
                                                       // file was recorded with 24, which produces the size
                                                       // mismatch below.
                                                       put(static_cast<ApplyRefusal&>(fx).updates() /
                                                               "next/resources/app/extra.js",
                                                           "changed after staging\n");
                                                     },
                                                     [](Transaction& fx) {
                                                       return "Update size mismatch: " +
                                                              (static_cast<ApplyRefusal&>(fx).updates() /
                                                               "next/resources/app/extra.js")
                                                                  .string() +
                                                              " (expected 24 bytes, found 22)";
                                                     }},
                                             Refusal{"staged_tree_has_an_extra_file",
                                                     [](Transaction& fx, std::string&, std::string&) {
                                                       // Any file not in the staged inventory is refused.
                                                       put(static_cast<ApplyRefusal&>(fx).updates() /
                                                               "next/resources/stray.txt",
                                                           "x");
                                                     },
                                                     fixed("Unexpected update inventory entry")},
                                             Refusal{"staged_skill_missing",
                                                     [](Transaction& fx, std::string&, std::string&) {
                                                       // A file missing from a staged skill package makes
                                                       // the inventory incomplete.
                                                       fs::remove(static_cast<ApplyRefusal&>(fx).data() /
                                                                  "skill-store/staging" / kTxId /
                                                                  "gamma/scripts/run.py");
                                                     },
                                                     fixed("Incomplete update inventory")},
                                             Refusal{"leftover_previous_backup",
                                                     [](Transaction& fx, std::string&, std::string&) {
                                                       // An empty leftover tx/previous is enough for apply
                                                       // to refuse.
                                                       fs::create_directories(static_cast<ApplyRefusal&>(fx).updates() /
                                                                              "tx/previous");
                                                     },
                                                     fixed("Unknown previous release backup")},
                                             Refusal{"replayed_catalog",
                                                     [](Transaction& fx, std::string&, std::string&) {
                                                       // Sequence 3 is above the staged catalog's sequence
                                                       // 2, so applying it would be a replay.
                                                       put(static_cast<ApplyRefusal&>(fx).updates() / "highest.json",
                                                           R"({"digest":")" + std::string(64, 'd') +
                                                               R"(","sequence":3})");
                                                     },
                                                     fixed("Replayed signed catalog")}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- cancellation -----------------------------------------------------------

struct Cancellation {
  const char* name;
  // The comment's two special values select the first two branches of the test; any other value is
  // a hook point name.
  const char* point;  // where the flag is set; "" before the call, "health" inside the check
  int health_runs;
};

class CancelAt : public Transaction, public ::testing::WithParamInterface<Cancellation> {};

// Apply must stop with the cancel text and keep the old release; a cancel before the call leaves
// no trace and keeps next, while a cancel at a later check records the error and removes next.
TEST_P(CancelAt, StopsBeforeTheCommitPointAndRollsBack) {
  const Cancellation& row = GetParam();
  std::optional<HookAt> watch;
  if (std::string(row.point).empty()) {
    cancelled = true;
  } else if (std::string(row.point) == "health") {
    health = [this](const UpdaterContext&, const fs::path&, const JsonValue&) {
      ++health_runs;
      cancelled = true;
      return ok();
    };
  } else {
    // HookAt sets the flag when apply reaches the named point, for as long as watch is alive.
    watch.emplace(row.point, [this] { cancelled = true; });
  }
  EXPECT_EQ(error_text(apply()), "Update cancelled before commit");
  EXPECT_EQ(health_runs, row.health_runs);
  expect_installed(old);
  if (std::string(row.point).empty()) {
    EXPECT_FALSE(fs::exists(updates() / "last-attempt.json"));
    EXPECT_TRUE(fs::exists(updates() / "next"));
  } else {
    EXPECT_EQ(last_attempt(), R"({"error":"Update cancelled before commit"})");
    EXPECT_FALSE(fs::exists(updates() / "next"));
  }
}

// Only the "during_health" row runs the health check once; the earlier points stop before it.
INSTANTIATE_TEST_SUITE_P(FourChecks, CancelAt,
                         ::testing::Values(Cancellation{"before_apply", "", 0},
                                           Cancellation{"before_packages", "transaction.journal-written", 0},
                                           Cancellation{"before_health", "transaction.expectation-written", 0},
                                           Cancellation{"during_health", "health", 1}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(Transaction, CancelAfterTheLastCheckNoLongerStops) {
  // Once the commit point has passed, the flag is no longer checked and the fresh release stays.
  HookAt late("transaction.committed", [this] { cancelled = true; });
  must(apply());
  expect_installed(fresh);
}

// ---- failing health ---------------------------------------------------------

TEST_F(Transaction, FailedHealthRollsBackAndRecordsTheError) {
  // A failing check rolls back and its text becomes the recorded error.
  health = [](const UpdaterContext&, const fs::path&, const JsonValue&) -> Result<void> {
    return fail("Health refused: incomplete checks");
  };
  EXPECT_EQ(error_text(apply()), "Health refused: incomplete checks");
  expect_installed(old);
  EXPECT_EQ(last_attempt(), R"({"error":"Health refused: incomplete checks"})");
  // The failed release's tree is kept aside; the transaction's folders are gone.
  EXPECT_EQ(read_text(updates() / "failed" / kTxId / "resources/app/server.js"), "new server\n");
  // Same folders as in the committed case must be gone after a rollback.
  for (const char* gone : {"journal.json", "next", "tx/previous", "health/0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9"})
    EXPECT_FALSE(fs::exists(updates() / gone)) << gone;
  // Packages installed by the failed commit stay; only the active set went back.
  EXPECT_TRUE(fs::exists(data() / "skill-store/packages/gamma"));
  // The watermark stays advanced: the same catalog may be applied again.
  EXPECT_EQ(read_text(updates() / "highest.json"), R"({"digest":")" + fresh.release.digest + R"(","sequence":2})");
}

// The check rewrites an installed file and still reports success; apply verifies the tree after
// the check and fails with a hash mismatch.
TEST_F(Transaction, HealthScriptThatChangesTheReleaseFailsTheCommit) {
  health = [](const UpdaterContext& ctx, const fs::path&, const JsonValue&) -> Result<void> {
    write_text(ctx.installRoot / "resources/app/server.js", "NEW server\n");
    return ok();
  };
  const std::string expected = "Update hash mismatch: " + (install() / "resources/app/server.js").string();
  EXPECT_EQ(error_text(apply()), expected);
  expect_installed(old);
  // The mismatch text is recorded as the error and the old release comes back.
  EXPECT_EQ(last_attempt(), R"({"error":")" + expected + R"("})");
}

TEST_F(Transaction, CommitFailureAfterTheCommitPointRollsForward) {
  // active.json cannot be replaced: a folder stands at its path.
  HookAt block("transaction.committed", [this] {
    fs::remove(data() / "skill-store/active.json");
    fs::create_directories(data() / "skill-store/active.json/blocker");
  });
  const auto result = apply();
  // The error text is not checked; it comes from the file system.
  ASSERT_FALSE(result);
  // The recovery meets the same blocker and keeps the journal; its text is
  // returned for the caller to record.
  EXPECT_TRUE(fs::exists(updates() / "journal.json"));
  EXPECT_FALSE(fs::exists(updates() / "last-attempt.json"));
  // With the journal pending, record_update_refusal writes the error that apply returned.
  must(record_update_refusal(*context, result.error()));
  EXPECT_EQ(last_attempt(), base::write_json(JsonObject{{"error", result.error()}}));
  // Removes the hook so it cannot plant the blocker again during the recovery below.
  platform::test_hooks::clear_observer();
  fs::remove_all(data() / "skill-store/active.json");
  // Once the blocker is gone, recovery finishes the commit and marks the result with recovered
  // true.
  must(recover_update_journal(*context));
  expect_installed(fresh);
  EXPECT_EQ(last_attempt(), R"({"ok":true,"recovered":true,"txId":")" + std::string(kTxId) + R"("})");
}

TEST_F(Transaction, DataRootSwappedAfterTheJournalStopsEverything) {
  // Another folder now stands at the data root's path: nothing may be
  // installed into it, and the recovery refuses it as well.
  HookAt swap("transaction.journal-written", [this] {
    fs::rename(data(), dir / "data-original");
    fs::copy(dir / "data-original", data(), fs::copy_options::recursive);
  });
  const std::string text = "Pending update directory identity changed; restore the original profile";
  EXPECT_EQ(error_text(apply()), text);
  // The journal stays, and neither the live tree nor the skill store is touched.
  EXPECT_TRUE(fs::exists(updates() / "journal.json"));
  EXPECT_EQ(read_text(install() / "resources/app/server.js"), "old server\n");
  EXPECT_FALSE(fs::exists(data() / "skill-store/packages/gamma"));
}

TEST(HealthExpectation, IsWrittenWithItsKeysInBytewiseOrder) {
  // Members are set in an order different from the one they are written in.
  HealthExpectation expectation;
  expectation.app = JsonObject{{"schema", 1}};
  // appReleaseId may be null and is still written.
  expectation.appReleaseId = nullptr;
  expectation.skillSetId = "s";
  expectation.skillStore = "/data/skill-store";
  expectation.baseUrl = "https://updates.example/";
  expectation.allowInsecure = false;
  // The keys come out in bytewise order whatever the order of assignment.
  EXPECT_EQ(base::write_json(health_expectation_value(expectation)),
            R"({"allowInsecure":false,"app":{"schema":1},"appReleaseId":null,"baseUrl":"https://updates.example/",)"
            R"("skillSetId":"s","skillStore":"/data/skill-store"})");
}

// ---- cleanup and abandon_next ----------------------------------------------

TEST_F(Transaction, CleanupWithoutAJournalFailsAtTheJournal) {
  // After a successful apply the journal is gone, so cleanup_update has none to read.
  must(apply());
  // Recreates a next folder to show that cleanup removes it even though it then fails.
  fs::create_directories(updates() / "next/resources");
  EXPECT_EQ(error_text(cleanup_update(*context, kTxId)), "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(updates() / "next"));
}

TEST_F(Transaction, CleanupFailureLeavesThePostponedText) {
  // A link inside the health workspace makes its removal refuse.
  HookAt plant("transaction.active-set-written",
               [this] { fs::create_directory_symlink(dir.path(), updates() / "health" / kTxId / "link"); });
  must(apply());
  const std::string document = last_attempt();
  // rfind with position 0 tests that the document starts with this text: cleanupPending, then the
  // postponed-cleanup error.
  EXPECT_EQ(document.rfind(R"({"cleanupPending":true,"error":"Очистка обновления отложена: )", 0), 0u) << document;
  // The commit itself succeeded, so ok is true and the transaction id is kept.
  EXPECT_NE(document.find(R"(,"ok":true,"txId":")" + std::string(kTxId) + R"("})"), std::string::npos);
  EXPECT_TRUE(fs::exists(updates() / "journal.json"));
  // The next recovery rolls forward; the link still blocks, so the cleanup
  // stays pending with ok true.
  platform::test_hooks::clear_observer();
  ::testing::internal::CaptureStderr();
  must(recover_update_journal(*context));
  const std::string diagnostics = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(diagnostics, "#3054: Очистка обновления отложена: Reparse update path: " +
                             (updates() / "health" / kTxId / "link").string() + "\n");
  EXPECT_EQ(last_attempt().rfind(R"({"cleanupPending":true,)", 0), 0u);
  // Once the link is removed, recovery can clean up and records the plain recovered result.
  fs::remove(updates() / "health" / kTxId / "link");
  must(recover_update_journal(*context));
  expect_installed(fresh);
  EXPECT_EQ(last_attempt(), R"({"ok":true,"recovered":true,"txId":")" + std::string(kTxId) + R"("})");
}

TEST_F(Transaction, AbandonNextMovesTheStagedFolderAside) {
  must(abandon_next(install()));
  EXPECT_FALSE(fs::exists(updates() / "next"));
  std::vector<std::string> names;
  // Collects the names of the folders under abandoned.
  for (const auto& entry : fs::directory_iterator(updates() / "abandoned")) names.push_back(entry.path().filename());
  ASSERT_EQ(names.size(), 1u);
  // The moved folder's name is made of digits only, at least 19 of them.
  EXPECT_GE(names[0].size(), 19u);
  EXPECT_EQ(names[0].find_first_not_of("0123456789"), std::string::npos);
  // The staged plan moved along with the folder.
  EXPECT_TRUE(fs::exists(updates() / "abandoned" / names[0] / "plan.json"));
  // Nothing left to abandon: no second folder.
  must(abandon_next(install()));
  // The second call found no next, so abandoned still holds a single folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(updates() / "abandoned"), fs::directory_iterator()), 1);
}

TEST(ApplyPaths, EveryNewFileMustFitBelowBothRoots) {
  // The installation's root is padded so that the longest file of the new
  // release fits exactly into 259 units below <install>/resources, and so
  // no longer below <install>/.updates/next/resources.
  TempDir dir;
  // 47 characters, the longest path of the new release below the root.
  const std::string longest = "/install/resources/app/backend/update-health.js";
  // Padding so that root plus longest is exactly 259; e.g. with a 20-character temp path: 259 − 20
  // − 1 − 47 = 191 'p's, and 20 + 1 + 191 + 47 = 259.
  const fs::path root = dir / std::string(259 - dir.path().string().size() - 1 - longest.size(), 'p');
  ASSERT_EQ((root.string() + longest).size(), 259u);
  auto prepared = testing::prepare_update(root);
  ASSERT_TRUE(prepared) << prepared.error();
  auto context = testing::open_test_context(root);
  ASSERT_TRUE(context) << context.error();
  std::atomic<bool> cancelled{false};
  HealthRunner health = [](const UpdaterContext&, const fs::path&, const JsonValue&) { return ok(); };
  // Below .updates/next/resources the same file is 14 characters longer ("/.updates/next"), 273 in
  // all, so apply refuses and names that root.
  EXPECT_EQ(error_text(apply_update(*context, kTxId, prepared->fresh.release.digest, cancelled, health)),
            "Unsupported MAX_PATH update root: " + (root / "install/.updates/next/resources").string());
}

TEST(AbandonNext, WithoutNextCreatesNothing) {
  TempDir dir;
  fs::create_directories(dir / ".updates");
  // With no next folder there is nothing to move, and no abandoned folder may be created.
  must(abandon_next(dir.path()));
  EXPECT_FALSE(fs::exists(dir / ".updates/abandoned"));
}

// ---- change list ------------------------------------------------------------

struct ChangeCase {
  const char* name;
  std::string current_app, target_app, current_skills, target_skills;
  // Current and target app and skill catalogs as JSON text.
  std::string expected;  // compact JSON of the list, or the error text
};

class ChangeList : public ::testing::TestWithParam<ChangeCase> {};

// Feeds the four parsed catalogs to build_change_list and compares the list as compact JSON, or
// the error text.
TEST_P(ChangeList, ListsWhatChanges) {
  const ChangeCase& row = GetParam();
  auto parse = [](const std::string& text) { return *base::parse_strict_json(text, 1 << 20); };
  auto list = build_change_list(parse(row.current_app), parse(row.target_app), parse(row.current_skills),
                                parse(row.target_skills));
  EXPECT_EQ(list ? base::write_json(JsonValue(*list)) : list.error(), row.expected);
}

// One skill "a" at revision "1", used where skills stay the same.
const std::string kSkills = R"({"skills":[{"id":"a","revision":"1"}]})";

// A component is listed when version or revision differ or it is new, with extra target members
// copied and type, previousVersion and previousRevision set by the list (e.g. target "x"/"y"
// become "component"/null); removed components are not listed, a non-list current components
// counts as empty, and the first current entry with the same id is compared. Skills follow
// components: changed and new in target order, then removed ones with "action":"removed"; a
// catalog without skills or a skill without revision is an error.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChangeList,
    ::testing::Values(
        ChangeCase{"nothing_changes", R"({"components":[{"id":"c","revision":"r","version":"1"}]})",
                   R"({"components":[{"id":"c","revision":"r","version":"1"}]})", kSkills, kSkills, "[]"},
        ChangeCase{
            "version_changed_same_revision", R"({"components":[{"id":"c","revision":"r","version":"1"}]})",
            R"({"components":[{"id":"c","revision":"r","version":"2","extra":true}]})", kSkills, kSkills,
            R"([{"extra":true,"id":"c","previousRevision":"r","previousVersion":"1","revision":"r","type":"component","version":"2"}])"},
        ChangeCase{"component_members_named_like_ours_are_overwritten", R"({})",
                   R"({"components":[{"id":"c","type":"x","previousVersion":"y"}]})", kSkills, kSkills,
                   R"([{"id":"c","previousRevision":null,"previousVersion":null,"type":"component"}])"},
        ChangeCase{"removed_component_not_listed", R"({"components":[{"id":"c","revision":"r","version":"1"}]})",
                   R"({"components":[]})", kSkills, kSkills, "[]"},
        ChangeCase{
            "components_not_a_list_in_current", R"({"components":{}})",
            R"({"components":[{"id":"c","revision":"r","version":"1"}]})", kSkills, kSkills,
            R"([{"id":"c","previousRevision":null,"previousVersion":null,"revision":"r","type":"component","version":"1"}])"},
        ChangeCase{
            "non_object_component_stands_alone", R"({})", R"({"components":[7,{"id":"c"}]})", kSkills, kSkills,
            R"([{"previousRevision":null,"previousVersion":null,"type":"component"},{"id":"c","previousRevision":null,"previousVersion":null,"type":"component"}])"},
        ChangeCase{"first_match_by_id_decides", R"({"components":[{"id":"c","version":"1"},{"id":"c","version":"2"}]})",
                   R"({"components":[{"id":"c","version":"2"}]})", kSkills, kSkills,
                   R"([{"id":"c","previousRevision":null,"previousVersion":"1","type":"component","version":"2"}])"},
        ChangeCase{
            "skills_changed_new_removed", "{}", "{}",
            R"({"skills":[{"id":"a","revision":"1"},{"id":"b","revision":"1"},{"id":"z","revision":"9"}]})",
            R"({"skills":[{"id":"b","revision":"2"},{"id":"c","revision":"3"},{"id":"a","revision":"1"}]})",
            R"([{"id":"b","previousRevision":"1","revision":"2","type":"skill"},{"id":"c","previousRevision":null,"revision":"3","type":"skill"},{"action":"removed","id":"z","previousRevision":"9","type":"skill"}])"},
        ChangeCase{"target_without_skills", "{}", "{}", kSkills, "{}", "Missing skills"},
        ChangeCase{"current_without_skills", "{}", "{}", "{}", kSkills, "Missing old skills"},
        ChangeCase{"skill_without_revision", "{}", "{}", kSkills, R"({"skills":[{"id":"a"}]})",
                   "Missing string: revision"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace velmora::update
