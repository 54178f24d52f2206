// The prepare of a schema-1 installation on real signed material: the
// payload's target, a fresh, committed and legacy 0.5.4 installation, the
// refusals that stop before installer.json is written, and the continuation
// of an intent an earlier run left.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/encoding/base64.hpp"
#include "fixtures/error_text.hpp"
#include "update_installer/flow_fixtures.hpp"
#include "update_installer/installer_flow.hpp"
#include "update_installer/installer_intent.hpp"
#include "update_recovery/model/installer_seed.hpp"
#include "update_state/files/reparse.hpp"
#include "update_state/records/state_files.hpp"

namespace velmora::update_installer {
namespace {

using namespace testing;
using base::JsonObject;
using update_state::Committed;
using update_state::Intent;
using velmora::testing::error_text;
using velmora::testing::read_text;

// Runs the two steps the installer helper runs before copying. A refusal in verification comes
// back prefixed with "target: ", so the expected texts show which step refused. A refusal in
// prepare comes back bare, and success gives "".
std::string prepare(const FlowFixture& f, const std::optional<JsonValue>& baseline) {
  auto target = verify_installer_target(f.context, f.payload);
  if (!target) return "target: " + target.error();
  return error_text(prepare_installer(f.context, *target, baseline, f.legacy_skills()));
}

// `text` with "{install}" standing for the fixture's installation folder.
std::string with_install_root(std::string text, const FlowFixture& f) {
  // Only the first "{install}" is replaced, and 9 is that marker's length. For example, "Update
  // hash mismatch: {install}/x" gets the fixture's installation folder in place of the marker. A
  // text without the marker comes back unchanged.
  if (const auto at = text.find("{install}"); at != std::string::npos) text.replace(at, 9, f.install.string());
  return text;
}

// The intent a successful prepare leaves for the payload's target.
void expect_prepared_intent(const FlowFixture& f) {
  // ASSERT_TRUE in this void helper returns only from the helper. The calling test goes on and
  // reports the later failures too.
  auto intent = read_installer_intent(f.context);
  ASSERT_TRUE(intent) << intent.error();
  EXPECT_EQ(intent->schema, 1u);
  EXPECT_EQ(intent->phase, "prepared");
  // Both identities are taken from the folders as they are now. Call this only while the
  // installation and data folders are the ones prepare saw.
  EXPECT_EQ(intent->installIdentity, *update_state::directory_identity(f.install));
  EXPECT_EQ(intent->dataIdentity, *update_state::directory_identity(f.data));
  // The expected target is the payload's manifests read fresh with the fixture's data root. So the
  // intent must record exactly what the payload signs, with nothing added such as legacy
  // provenance.
  EXPECT_EQ(intent->target, *update_recovery::read_seed_manifests(f.payload, f.data));
}

TEST(VerifyInstallerTarget, GivesThePayloadsTargetOnlyWhenThisInstallationAcceptsIt) {
  struct Case {
    const char* name;
    std::function<void(FlowFixture&)> change;
    std::string error;
  };
  // Each case builds its own FlowFixture, so no change carries over to the next case. An empty
  // expected error means the target is accepted.
  const Case cases[] = {
      {"the signed payload", {}, ""},
      {"no envelope", [](FlowFixture& f) { fs::remove(f.payload / "envelope.json"); },
       "No such file or directory (os error 2)"},
      {"app.json not the signed one",
       [](FlowFixture& f) { put(f.payload / "app.json", f.seed.files["app.json"] + " "); },
       "Descriptor size/hash mismatch"},
      {"skills.json not a skills catalog", [](FlowFixture& f) { put(f.payload / "skills.json", "{}"); },
       "Skill schema"},
      {"signature of other bytes",
       [](FlowFixture& f) {
         // The envelope is copied from the seed and keeps its JSON shape. Only its signature is
         // replaced, with the base64 of 64 'x' bytes, so the file parses but the signature check
         // fails.
         JsonValue envelope = f.seed.release.envelope;
         envelope.as_object()["signatureBase64"] = base::encode_base64(std::string(64, 'x'));
         put(f.payload / "envelope.json", base::write_json(envelope));
       },
       "Invalid update signature"},
      {"trust of another key id", [](FlowFixture& f) { f.context.trust.keyId = "another-key"; },
       "Update signing key mismatch"},
      {"another running executable", [](FlowFixture& f) { f.context.bootstrapHash = std::string(64, 'a'); },
       "A signed installer with a new bootstrap is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlowFixture f;
    // An empty std::function leaves the fixture as signed, which is the accepted case.
    if (c.change) c.change(f);
    auto target = verify_installer_target(f.context, f.payload);
    EXPECT_EQ(error_text(target), c.error);
    // The fields of the target are checked only when verification accepted it.
    if (!target) continue;
    EXPECT_EQ(target->dataRoot, f.data.native());
    EXPECT_EQ(target->appReleaseId, f.seed.release.app_release_id);
    // A target verified from a fresh payload comes from the app seed and carries no legacy
    // provenance. Proofs are only added later, for example by a finalize.
    EXPECT_EQ(target->origin, "app-seed");
    EXPECT_TRUE(target->legacyProvenance.empty());
  }
}

TEST(PrepareInstaller, WritesThePreparedIntentForAFreshOrCommittedInstallation) {
  struct Case {
    const char* name;
    std::function<void(FlowFixture&)> arrange;
  };
  // All cases use sequence 2, so the committed release made at sequence 1 is an earlier one.
  const Case cases[] = {
      {"empty installation folder", {}},
      {"saved conversations of no legacy release",
       [](FlowFixture& f) { put(f.data / "conversations.json", R"({"version":2,"conversations":[{"id":"a"}]})"); }},
      {"committed earlier release", [](FlowFixture& f) { f.make_committed_installation(1, f.data.native()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SeedSpec spec;
    spec.sequence = 2;
    FlowFixture f(spec);
    if (c.arrange) c.arrange(f);
    EXPECT_EQ(prepare(f, std::nullopt), "");
    expect_prepared_intent(f);
    // No baseline is given, so a successful prepare moves no legacy skills and writes no receipt.
    EXPECT_FALSE(fs::exists(f.data / "legacy-skill-migration.json"));
  }
}

TEST(PrepareInstaller, RefusesBeforeWritingAnIntent) {
  // A skill set id of 64 'e' characters, which the target's catalog does not list.
  const std::string incompatible(64, 'e');
  struct Case {
    const char* name;
    std::function<void(FlowFixture&)> arrange;
    std::string error;
  };
  const Case cases[] = {
      {"pending journal, with an intent too",
       [](FlowFixture& f) {
         // This case starts with an intent already present. The check after prepare then requires
         // the refusal to leave that file as it is, not remove it.
         put(f.updates() / "journal.json", "{}");
         put(f.updates() / "installer.json", "{}");
       },
       "Run the previous desktop to recover its pending update before installing"},
      {"watermark without committed state or launcher",
       [](FlowFixture& f) {
         // A watermark at sequence 1 with nothing committed has no state to belong to. The next
         // case uses sequence 9, which lies beyond the target's sequence 2 and is refused as a
         // replay instead.
         put(f.updates() / "highest.json", R"({"digest":")" + std::string(64, '0') + R"(","sequence":1})");
       },
       "Orphan updater metadata requires explicit repair"},
      {"watermark of a later catalog",
       [](FlowFixture& f) {
         put(f.updates() / "highest.json", R"({"digest":")" + std::string(64, '0') + R"(","sequence":9})");
       },
       "Replayed signed catalog"},
      {"committed state of another data root",
       [](FlowFixture& f) { f.make_committed_installation(1, "/another/profile"); },
       "Installer belongs to another data root"},
      {"committed installation with a file too many",
       [](FlowFixture& f) {
         f.make_committed_installation(1, f.data.native());
         put(f.install / "resources/app/extra.js", "extra\n");
       },
       "Unexpected update inventory entry"},
      {"committed installation missing a skill package",
       [](FlowFixture& f) {
         f.make_committed_installation(1, f.data.native());
         // Removing a committed skill package surfaces as the system's own error text, not as a
         // message of the installer.
         fs::remove_all(f.data / "skill-store/packages/alpha");
       },
       "No such file or directory (os error 2)"},
      {"unfinished conversation pinned to a set the target cannot run",
       [incompatible](FlowFixture& f) {
         put(f.data / "conversations.json", R"({"version":2,"conversations":[{"id":"a","skillSetId":")" + incompatible +
                                                R"(","build":{"finished":false}}]})");
       },
       "Saved dialog uses incompatible skill set " + incompatible},
      {"conversations of an unknown format",
       [](FlowFixture& f) { put(f.data / "conversations.json", R"({"version":3,"conversations":[]})"); },
       "Unsupported legacy conversations"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SeedSpec spec;
    spec.sequence = 2;
    FlowFixture f(spec);
    fs::create_directories(f.updates());
    // Every case has an arrange, so it is called without a check. An empty one here would throw
    // std::bad_function_call.
    c.arrange(f);
    // This records whether the arrange itself left an intent. The check after prepare then
    // requires prepare to neither create nor remove installer.json.
    const bool had_intent = fs::exists(f.updates() / "installer.json");
    EXPECT_EQ(prepare(f, std::nullopt), with_install_root(c.error, f));
    EXPECT_EQ(fs::exists(f.updates() / "installer.json"), had_intent);
  }
}

TEST(PrepareInstaller, ReplacesALegacyInstallationDescribedByItsSignedBaseline) {
  SeedSpec spec;
  spec.first_baseline = true;
  FlowFixture f(spec);
  // The legacy installation comes with version-1 conversations. One has no pin ("old"), and one is
  // pinned to a skill set of 64 'c' characters.
  f.make_legacy_installation();
  const std::string conversations =
      R"({"version":1,"conversations":[{"id":"old"},{"id":"pinned","skillSetId":")" + std::string(64, 'c') + R"("}]})";
  put(f.data / "conversations.json", conversations);

  // Another spacing and member order of the same baseline is the same baseline.
  const std::optional<JsonValue> baseline = f.legacy_baseline();
  ASSERT_TRUE(baseline);
  EXPECT_EQ(prepare(f, baseline), "");
  expect_prepared_intent(f);

  // The legacy skills moved into the store, and the receipt names the one
  // conversation that had no pin.
  EXPECT_EQ(
      read_text(f.data / "skill-store/packages/legacy" /
                baseline->find("skills")->find("skills")->as_list()[0].find("revision")->as_string() / "SKILL.md"),
      "# Legacy skill\n");
  // inputSha256 hashes the exact conversations bytes written above. baselineSha256 hashes the
  // signed baseline file as the seed holds it, not the parsed value that was passed to prepare.
  const JsonValue receipt = *base::parse_strict_json(read_text(f.data / "legacy-skill-migration.json"), 1 << 20);
  EXPECT_EQ(*receipt.find("conversationIds"), JsonValue(base::JsonList{"old"}));
  EXPECT_EQ(*receipt.find("inputSha256"), JsonValue(base::sha256_hex(conversations)));
  EXPECT_EQ(*receipt.find("baselineSha256"), JsonValue(base::sha256_hex(f.seed.files.at("legacy-baseline.json"))));
  // Nothing of the installation itself changed.
  EXPECT_EQ(read_text(f.install / kLauncher), kLegacyLauncherBytes);
}

TEST(PrepareInstaller, LegacyBaselineFromAFileWithOtherSpacingIsTheSignedOne) {
  SeedSpec spec;
  spec.first_baseline = true;
  FlowFixture f(spec);
  f.make_legacy_installation();
  const std::string compact = f.seed.files.at("legacy-baseline.json");
  // Spaced out and with its members in reverse order, as a hand-written file might be.
  const JsonValue value = *base::parse_strict_json(compact, 1 << 20);
  // This rebuilds the object with its members in reverse order, each on its own line with " : "
  // between name and value. For example, {"a":1,"b":2} becomes "{\n  \"b\" : 2,\n  \"a\" :
  // 1\n}\n".
  std::string spaced = "{\n";
  const JsonObject& members = value.as_object();
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    // A comma goes before every member but the first, so the object stays valid JSON.
    if (it != members.rbegin()) spaced += ",\n";
    spaced += "  \"" + it->first + "\" : " + base::write_json(it->second);
  }
  spaced += "\n}\n";
  // This check keeps the test from passing on the very same bytes, which would prove nothing.
  ASSERT_NE(spaced, compact);
  EXPECT_EQ(prepare(f, *base::parse_strict_json(spaced, 8'388'608)), "");
  expect_prepared_intent(f);
}

TEST(PrepareInstaller, RefusesALegacyInstallationItsBaselineDoesNotDescribe) {
  // The launcher's bytes with only the last byte replaced by 'X'.
  const std::string launcher_changed = kLegacyLauncherBytes.substr(0, kLegacyLauncherBytes.size() - 1) + "X";
  struct Case {
    const char* name;
    SeedSpec spec;
    std::function<void(FlowFixture&, std::optional<JsonValue>&)> arrange;
    std::string error;
  };
  SeedSpec with_baseline;
  with_baseline.first_baseline = true;
  SeedSpec other_installer = with_baseline;
  // The baseline names the installer hash of legacy_second. That is a published installer, but not
  // the one this installation matches.
  other_installer.baseline_change = [](signing::BaselineSpec& b) {
    b.installer_sha256 = update_recovery::testing::legacy_second();
  };
  SeedSpec float_schema = with_baseline;
  // Schema 1.0 is numerically equal to 1 but is written as a float. It is refused just like
  // another installer.
  float_schema.baseline_change = [](signing::BaselineSpec& b) { b.overrides["schema"] = JsonValue(1.0); };
  SeedSpec set_not_accepted = with_baseline;
  // The catalog accepts only the set built from the release's own skills. The legacy skill set
  // named by the baseline is then not among the compatible sets.
  set_not_accepted.change = [](signing::ReleaseSpec& r) {
    const JsonValue skills = *signing::skills_catalog_of_folder(r.skills);
    r.catalog_overrides["compatibleSkillSets"] =
        JsonValue(base::JsonList{signing::skill_set_id(skills.find("skills")->as_list())});
  };
  const Case cases[] = {
      {"no baseline in the payload", with_baseline, [](FlowFixture&, std::optional<JsonValue>& b) { b.reset(); },
       "Published legacy 0.5.4 baseline is required before replacing this installation"},
      {"baseline the catalog does not sign", with_baseline,
       [](FlowFixture&, std::optional<JsonValue>& b) { b->as_object()["files"] = JsonValue(base::JsonList{}); },
       "Descriptor size/hash mismatch"},
      {"catalog without a legacy baseline",
       {},
       [](FlowFixture&, std::optional<JsonValue>& b) {
         // This case uses the default spec, whose catalog signs no legacy baseline. The baseline
         // passed is built independently for legacy_first and is refused with the text below.
         b = *base::parse_strict_json(
             update_recovery::testing::baseline_bytes_for(update_recovery::testing::legacy_first()), 1 << 20);
       },
       "Invalid number: size"},
      {"baseline of the other published installer", other_installer, {}, "Unsupported published legacy installer"},
      {"schema written as a float", float_schema, {}, "Unsupported published legacy installer"},
      {"launcher with one byte changed", with_baseline,
       [launcher_changed](FlowFixture& f, std::optional<JsonValue>&) { put(f.install / kLauncher, launcher_changed); },
       legacy_mismatch_text("Update hash mismatch: {install}/" + kLauncher.string())},
      {"extra file among the legacy resources", with_baseline,
       [](FlowFixture& f, std::optional<JsonValue>&) { put(f.install / "resources/app/extra.js", "x"); },
       "Unexpected legacy inventory entry"},
      {"legacy file missing", with_baseline,
       [](FlowFixture& f, std::optional<JsonValue>&) { fs::remove(f.install / "resources/app/server.js"); },
       "Incomplete legacy inventory"},
      {"legacy skill set the target does not accept",
       set_not_accepted,
       {},
       "Legacy baseline is incompatible with installer target"},
      {"legacy skills missing from the payload", with_baseline,
       [](FlowFixture& f, std::optional<JsonValue>&) { fs::remove_all(f.legacy_skills()); },
       "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlowFixture f(c.spec);
    f.make_legacy_installation();
    std::optional<JsonValue> baseline = f.legacy_baseline();
    // A case with an empty arrange keeps the fixture's baseline and installation. There the spec
    // alone makes the refusal.
    if (c.arrange) c.arrange(f, baseline);
    EXPECT_EQ(prepare(f, baseline), with_install_root(c.error, f));
    // A refusal must leave neither an intent nor a migration receipt behind.
    EXPECT_FALSE(fs::exists(f.updates() / "installer.json"));
    EXPECT_FALSE(fs::exists(f.data / "legacy-skill-migration.json"));
  }
}

TEST(LegacyMismatchText, NamesTheRefusalAndItsCause) {
  // The cause is appended after a fixed sentence. That sentence names the refusal and says no
  // application files were replaced.
  EXPECT_EQ(legacy_mismatch_text("Update file hash mismatch"),
            "Legacy installation does not match the signed 0.5.4 baseline; installation stopped before replacing "
            "application files. Update file hash mismatch");
}

TEST(PrepareInstaller, ContinuesOnlyTheIntentOfTheSameSignedTarget) {
  struct Case {
    const char* name;
    std::string phase;
    std::function<void(const FlowFixture&, Committed&)> change;  // of the recorded target
    std::string error;
  };
  const Case cases[] = {
      {"prepared", "prepared", {}, ""},
      {"copying", "copying", {}, ""},
      {"proofs merged by an earlier finalize", "copying",
       [](const FlowFixture& f, Committed& t) {
         // A legacy proof of the signed baseline is added to the recorded target. The target is
         // still the same signed release, so continuing is allowed.
         t.legacyProvenance.push_back(
             signing::legacy_proof(t.envelope, "legacyBaseline", f.seed.files.at("legacy-baseline.json")));
       },
       ""},
      {"another signed release", "copying",
       [](const FlowFixture& f, Committed& t) {
         // A second seed is built with other server bytes but the same bootstrap hash. Its release
         // differs only in what it signs, not in which bootstrap runs it.
         SeedSpec spec;
         spec.server = "another server\n";
         spec.bootstrap_hash = f.context.bootstrapHash;
         // The recorded target becomes that other release, with the same data root and origin as
         // the real one.
         t = signing::committed_of(make_flow_seed(f.dir / "another", spec).release, f.data.native(), "app-seed");
       },
       "Installer repair requires the same signed target"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SeedSpec spec;
    spec.first_baseline = true;
    FlowFixture f(spec);
    f.make_legacy_installation();
    // The intent is written by hand, as an earlier run in the given phase would have left it.
    Intent intent;
    intent.schema = 1;
    intent.phase = c.phase;
    intent.installIdentity = *update_state::directory_identity(f.install);
    intent.dataIdentity = *update_state::directory_identity(f.data);
    intent.target = *update_recovery::read_seed_manifests(f.payload, f.data);
    if (c.change) c.change(f, intent.target);
    ASSERT_TRUE(update_state::write_state_intent(f.updates() / "installer.json", intent));
    // The bytes are captured before prepare, so any rewrite of the intent, even an equal one, is
    // detected.
    const std::string before = read_text(f.updates() / "installer.json");
    EXPECT_EQ(prepare(f, f.legacy_baseline()), c.error);
    // The recorded intent is kept as it was, whatever the outcome.
    EXPECT_EQ(read_text(f.updates() / "installer.json"), before);
    // Only an accepted continuation installs the legacy seed skills again.
    EXPECT_EQ(fs::exists(f.data / "skill-store/packages/legacy"), c.error.empty());
    EXPECT_FALSE(fs::exists(f.data / "legacy-skill-migration.json"));
  }
}

}  // namespace
}  // namespace velmora::update_installer
