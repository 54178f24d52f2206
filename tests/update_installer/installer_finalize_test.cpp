// The finalize of a schema-1 installation on real signed material: from an
// intent in "copying" to committed.json, what stops it before the commit
// point (and that the same installer can then finish), and a finalize
// interrupted at each of its steps and run again.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/error_text.hpp"
#include "update_installer/finalize_points.hpp"
#include "update_installer/flow_fixtures.hpp"
#include "update_installer/installer_flow.hpp"
#include "update_installer/installer_intent.hpp"
#include "update_installer/installer_reconcile.hpp"
#include "update_recovery/model/installer_seed.hpp"
#include "update_state/records/state_files.hpp"

namespace velmora::update_installer {
namespace {

using namespace testing;
using base::JsonObject;
using update_state::Committed;
using velmora::testing::error_text;
using velmora::testing::read_text;

// What the helper does before finalize: prepare, the copying command, and
// the setup program's copy of the release.
void prepare_and_copy(const FlowFixture& f, bool with_seed = true) {
  // verify_installer_target checks the payload folder against the context's trust before anything
  // is written. An ASSERT failing inside this void helper only returns from the helper, so callers
  // wrap it in ASSERT_NO_FATAL_FAILURE to stop their own test.
  auto target = verify_installer_target(f.context, f.payload);
  ASSERT_TRUE(target) << target.error();
  // The legacy baseline is parsed from the payload's legacy-baseline.json, or is nullopt when the
  // seed has no such file. A default SeedSpec therefore prepares with no legacy baseline at all.
  auto prepared = prepare_installer(f.context, *target, f.legacy_baseline(), f.legacy_skills());
  ASSERT_TRUE(prepared) << prepared.error();
  // begin_installer_copying moves the intent from "prepared" to "copying". The copy of the release
  // must come after it, because finalize refuses an intent that never reached copying
  // (RefusesAnIntentThatNeverReachedCopying shows that refusal).
  auto copying = begin_installer_copying(f.context);
  ASSERT_TRUE(copying) << copying.error();
  // With with_seed false the installation gets no update-seed folder. That is the legacy case
  // whose commit carries no proofs.
  f.copy_release(with_seed);
}

using Proofs = std::vector<update_state::LegacyProvenance>;

// The proofs of the release's own seed folder: one per legacy baseline its
// catalog signs.
Proofs payload_proofs(const FlowFixture& f) {
  // Loads the payload's own seed for this data root under the context's trust, and keeps only the
  // legacyProvenance list of the target it builds.
  return update_recovery::load_installer_seed(f.payload, f.data, f.context.trust)->target.legacyProvenance;
}

// The payload's target carrying `proofs`.
Committed target_with(const FlowFixture& f, const Proofs& proofs) {
  // The target comes from the payload manifests for f.data. Its proofs are then replaced
  // wholesale, so one helper serves both the case with no proofs and the legacy cases.
  Committed target = *update_recovery::read_seed_manifests(f.payload, f.data);
  target.legacyProvenance = proofs;
  return target;
}

// What a finalize leaves: committed.json naming the payload's target with
// `proofs`, no intent, and the state files of that target.
void expect_committed(const FlowFixture& f, const Proofs& proofs) {
  // The whole record is compared, so a commit that drops or adds even one proof fails the equality
  // below.
  const Committed expected = target_with(f, proofs);
  auto committed = update_state::read_committed(f.updates() / "committed.json");
  ASSERT_TRUE(committed) << committed.error();
  EXPECT_EQ(*committed, expected);
  // A finished finalize removes the intent file; one left behind would make a later start treat
  // the installation as unfinished.
  EXPECT_FALSE(fs::exists(f.updates() / "installer.json"));
  EXPECT_EQ(read_text(f.install / "distribution.json"), f.seed.release.distribution);
  // highest.json must be byte-equal to write_json of the release digest and the sequence read from
  // the signed payload, so key order and formatting count, not just the values.
  EXPECT_EQ(read_text(f.updates() / "highest.json"),
            base::write_json(
                JsonObject{{"digest", f.seed.release.digest},
                           {"sequence", *base::parse_strict_json(f.seed.release.payload, 1 << 20)->find("sequence")}}));
  // active.json is compared as literal text, with keys in the order appReleaseId, schema,
  // skillSetId, txId, and txId null. Both ids must match those of the committed record just read.
  EXPECT_EQ(read_text(f.data / "skill-store/active.json"), R"({"appReleaseId":")" + committed->appReleaseId +
                                                               R"(","schema":1,"skillSetId":")" +
                                                               committed->skillSetId + R"(","txId":null})");
}

// Any read error counts as false, so a missing intent, or one refused as no longer applicable,
// also fails the checks that use this.
bool intent_is_copying(const FlowFixture& f) {
  auto intent = read_installer_intent(f.context);
  return intent && intent->phase == "copying";
}

// Each case builds a new FlowFixture in its own temp dir, so nothing carries from one installation
// to the next.
TEST(FinalizeInstaller, CommitsACopyingIntentWithEveryProofItsPredecessorsHeld) {
  struct Case {
    const char* name;
    SeedSpec spec;
    // Prepares the installation; gives the proofs the commit must carry.
    std::function<Proofs(FlowFixture&)> arrange;
    bool seed_copied;
  };
  // first_baseline makes the seed carry a legacy-baseline.json. The legacy cases need it so that
  // prepare has a baseline and the payload's seed yields proofs.
  SeedSpec with_baseline;
  with_baseline.first_baseline = true;
  // Sequence 2 makes the release newer than the sequence-1 committed installation that the upgrade
  // cases put in place first.
  SeedSpec later;
  later.sequence = 2;
  const Case cases[] = {
      {"fresh installation", {}, [](FlowFixture&) { return Proofs(); }, true},
      {"legacy installation", with_baseline,
       [](FlowFixture& f) {
         // A legacy installation whose seed folder is copied must commit with the proofs of the
         // payload's own seed.
         f.make_legacy_installation();
         return payload_proofs(f);
       },
       true},
      {"legacy installation, no seed folder copied", with_baseline,
       [](FlowFixture& f) {
         // This is the same legacy installation, but the case copies no seed folder, so the commit
         // must carry no proofs.
         f.make_legacy_installation();
         return Proofs();
       },
       false},
      {"upgrade of a committed release", later,
       [](FlowFixture& f) {
         // A committed predecessor without a legacy proof contributes no proofs to the new commit.
         f.make_committed_installation(1, f.data.native());
         return Proofs();
       },
       true},
      {"upgrade of a release that had replaced a legacy one", later,
       [](FlowFixture& f) { return f.make_committed_installation(1, f.data.native(), true).legacyProvenance; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlowFixture f(c.spec);
    // arrange runs before prepare_and_copy so that prepare sees the legacy or committed
    // installation the case set up.
    const Proofs proofs = c.arrange(f);
    ASSERT_NO_FATAL_FAILURE(prepare_and_copy(f, c.seed_copied));
    ControlProbe probe;
    // error_text gives "" on success, so a failure shows its message in the test output.
    EXPECT_EQ(error_text(finalize_installer(f.context, probe.control())), "");
    expect_committed(f, proofs);

    // The health check ran once, in a new workspace of its own under
    // .updates/health, on a skill store staged there and not on the profile's.
    EXPECT_EQ(probe.health_runs, 1);
    EXPECT_EQ(probe.workspace.parent_path(), f.updates() / "health");
    // The name starts with "installer-", the pid and a dash; for pid 4242 that is
    // "installer-4242-". The pid is this test's own, because finalize runs in this process here.
    EXPECT_TRUE(probe.workspace.filename().string().starts_with("installer-" + std::to_string(::getpid()) + "-"));
    // expected.json must hold exactly the JSON the health callback was handed.
    EXPECT_EQ(read_text(probe.workspace / "expected.json"), base::write_json(probe.expected));
    // skillStore points into the workspace, not at f.data, which is how the check runs on the
    // staged store.
    EXPECT_EQ(*probe.expected.find("skillStore"), JsonValue((probe.workspace / "skill-store").string()));
    EXPECT_EQ(*probe.expected.find("skillSetId"), JsonValue(f.seed.release.skill_set_id));
    EXPECT_EQ(*probe.expected.find("app"), *base::parse_strict_json(f.seed.release.app, 1 << 20));
    const JsonValue skills = *base::parse_strict_json(f.seed.release.skills, 1 << 20);
    // The revision is read from the first entry of the signed skills list. make_flow_seed puts
    // only alpha there, so entry 0 is alpha.
    const std::string revision = skills.find("skills")->as_list()[0].find("revision")->as_string();
    EXPECT_EQ(read_text(probe.workspace / "skill-store/packages/alpha" / revision / "SKILL.md"), "# Alpha\n");
    // After the commit the same package revision is also in the profile's skill store.
    EXPECT_EQ(read_text(f.data / "skill-store/packages/alpha" / revision / "SKILL.md"), "# Alpha\n");
    // No installer staging for alpha is left behind in the profile once the commit is done.
    EXPECT_FALSE(fs::exists(f.data / "skill-store/staging/installer/alpha"));
    EXPECT_TRUE(fs::exists(probe.workspace));  // kept for inspection
  }
}

TEST(FinalizeInstaller, StopsBeforeTheCommitPointAndTheSameInstallerFinishesLater) {
  struct Case {
    const char* name;
    std::function<void(FlowFixture&, ControlProbe&)> arrange;
    std::string error;
    bool health_ran;
    // Undoes the cause, so that a second finalize can commit.
    std::function<void(FlowFixture&, ControlProbe&)> mend;
  };
  // Each case sets up one cause of failure, the error text it must give, whether the health check
  // ran first, and a mend that lets a second finalize on the same fixture commit.
  const Case cases[] = {
      {"health check fails",
       [](FlowFixture&, ControlProbe& p) { p.health = fail("Complete-set health did not finish: timed out"); },
       "Complete-set health did not finish: timed out", true, [](FlowFixture&, ControlProbe& p) { p.health = ok(); }},
      {"setup program cancelled or gone", [](FlowFixture&, ControlProbe& p) { p.cancel = true; },
       "Installer cancelled before commit", true, [](FlowFixture&, ControlProbe& p) { p.cancel = false; }},
      {"health script changed the release",
       [](FlowFixture& f, ControlProbe& p) {
         // The lambda captures f by reference and writes into the installed resources while the
         // check runs. The inventory taken afterwards then finds an entry the release does not
         // list.
         p.during_health = [&f] { put(f.install / "resources/app/cache.js", "written by the check\n"); };
       },
       "Unexpected update inventory entry", true,
       [](FlowFixture& f, ControlProbe& p) {
         p.during_health = {};
         fs::remove(f.install / "resources/app/cache.js");
       }},
      {"installed launcher is not the running executable",
       [](FlowFixture& f, ControlProbe&) { put(f.install / kLauncher, "another launcher"); },
       "Installed bootstrap bytes mismatch; repair required", false,
       [](FlowFixture& f, ControlProbe&) { put(f.install / kLauncher, f.bootstrap); }},
      {"extra file among the copied resources",
       [](FlowFixture& f, ControlProbe&) { put(f.install / "resources/app/extra.js", "x"); },
       "Unexpected update inventory entry", false,
       [](FlowFixture& f, ControlProbe&) { fs::remove(f.install / "resources/app/extra.js"); }},
      {"copied skill changed",
       [](FlowFixture& f, ControlProbe&) {
         // The skill file is overwritten inside the copied resources, so its hash no longer
         // matches the release and the check fails before any health run.
         put(f.install / "resources" / kSkillsInResources / "alpha/SKILL.md", "# Omega\n");
       },
       "Update hash mismatch: {install}/resources/" + kSkillsInResources.string() + "/alpha/SKILL.md", false,
       [](FlowFixture& f, ControlProbe&) {
         put(f.install / "resources" / kSkillsInResources / "alpha/SKILL.md", "# Alpha\n");
       }},
      {"health folder is a link out of the installation",
       [](FlowFixture& f, ControlProbe&) {
         fs::create_directories(f.dir / "elsewhere");
         // .updates/health is made a directory link to a folder outside the installation; finalize
         // must refuse the path instead of using it.
         fs::create_directory_symlink(f.dir / "elsewhere", f.updates() / "health");
       },
       "Reparse update path: {install}/.updates/health", false,
       [](FlowFixture& f, ControlProbe&) {
         // The refused finalize must have created nothing through the link in the outside folder.
         EXPECT_TRUE(fs::is_empty(f.dir / "elsewhere"));
         fs::remove(f.updates() / "health");
       }},
      {"installed seed folder not signed",
       [](FlowFixture& f, ControlProbe&) {
         // A single trailing space changes both the size and the hash of app.json, so the
         // descriptor check fails.
         put(f.install / "update-seed/app.json", f.seed.files.at("app.json") + " ");
       },
       "Descriptor size/hash mismatch", false,
       [](FlowFixture& f, ControlProbe&) { put(f.install / "update-seed/app.json", f.seed.files.at("app.json")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlowFixture f;
    ASSERT_NO_FATAL_FAILURE(prepare_and_copy(f));
    ControlProbe probe;
    c.arrange(f, probe);
    // "{install}" is 9 characters long, so replace(at, 9, …) swaps it for the real path. For
    // example, an install at /t/install turns the placeholder into "Reparse update path:
    // /t/install/.updates/health".
    std::string expected = c.error;
    if (const auto at = expected.find("{install}"); at != std::string::npos) {
      expected.replace(at, 9, f.install.string());
    }
    EXPECT_EQ(error_text(finalize_installer(f.context, probe.control())), expected);
    // Cases where health_ran is false fail before the check, so the probe must show no run at all.
    EXPECT_EQ(probe.health_runs, c.health_ran ? 1 : 0);
    // Nothing past the commit point may exist after any of these failures: no committed.json, no
    // highest.json and no active skill store.
    EXPECT_FALSE(fs::exists(f.updates() / "committed.json"));
    EXPECT_FALSE(fs::exists(f.updates() / "highest.json"));
    EXPECT_FALSE(fs::exists(f.data / "skill-store/active.json"));
    EXPECT_TRUE(intent_is_copying(f));
    // The setup program's rollback cannot discard an intent past copying.
    EXPECT_EQ(error_text(discard_prepared_intent(f.context)),
              "Installer copying has started; repair with the same installer");

    // The mend runs on the same fixture, and the same installer then finishes. The default spec
    // signs no legacy baseline, so the commit carries no proofs.
    c.mend(f, probe);
    EXPECT_EQ(error_text(finalize_installer(f.context, probe.control())), "");
    expect_committed(f, Proofs());
  }
}

TEST(FinalizeInstaller, RefusesAnIntentThatNeverReachedCopying) {
  FlowFixture f;
  auto target = verify_installer_target(f.context, f.payload);
  ASSERT_TRUE(target) << target.error();
  // prepare without begin_installer_copying leaves the intent in phase "prepared".
  ASSERT_TRUE(prepare_installer(f.context, *target, std::nullopt, f.legacy_skills()));
  f.copy_release();
  // The intent bytes are kept so the next checks can show that the refusal left the file
  // unchanged.
  const std::string before = read_text(f.updates() / "installer.json");
  ControlProbe probe;
  EXPECT_EQ(error_text(finalize_installer(f.context, probe.control())), "Installer copying intent is missing");
  EXPECT_EQ(read_text(f.updates() / "installer.json"), before);
  EXPECT_EQ(probe.health_runs, 0);
  // The refusal comes before any health workspace or skill store is made.
  EXPECT_FALSE(fs::exists(f.updates() / "health"));
  EXPECT_FALSE(fs::exists(f.data / "skill-store"));

  // With the intent file gone, finalize fails on reading it and reports the OS error.
  fs::remove(f.updates() / "installer.json");
  EXPECT_EQ(error_text(finalize_installer(f.context, probe.control())), "No such file or directory (os error 2)");
}

#if VELMORA_TEST_HOOKS
// A finalize that stops dead at `point` in a child process, as a power cut
// would stop it: no step after the point runs and nothing is cleaned up.
void finalize_until(const FlowFixture& f, std::string_view point) {
  // The finalize runs in a forked child, so the child's abrupt _exit ends only the child.
  // Everything it wrote in the shared temp dir stays for the parent to inspect.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The observer exits with status 0 at the named point and cleans nothing up. Exit codes 3 and
    // 4 mean the point was never reached, which the status check in the parent catches.
    platform::test_hooks::set_observer([point](std::string_view reached, std::string_view) {
      if (reached == point) ::_exit(0);
    });
    ControlProbe probe;
    const bool finished = finalize_installer(f.context, probe.control()).has_value();
    ::_exit(finished ? 3 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // A status other than 0 means the child finalize finished or failed without passing the point,
  // so the rest of the test would test nothing.
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the finalize did not reach " << point;
}

TEST(FinalizeInstaller, AnInterruptionAtEachStepEndsInTheSameCommitOrWaitsForTheSameInstaller) {
  // After the interruption either the same setup program runs finalize
  // again, or the desktop starts first.
  for (const bool desktop_first : {false, true}) {
    // committed_yet becomes true at "installer.committed" and stays true for every later point. It
    // relies on kFinalizeFaultPoints listing points in step order, and it is reset for each
    // desktop_first pass.
    bool committed_yet = false;
    for (const std::string_view point : kFinalizeFaultPoints) {
      SCOPED_TRACE(std::string(point) + (desktop_first ? ", then a desktop start" : ", then finalize again"));
      SeedSpec spec;
      spec.first_baseline = true;
      // Each point gets a new legacy installation, so every interruption starts from the same
      // prepared-and-copied state.
      FlowFixture f(spec);
      f.make_legacy_installation();
      ASSERT_NO_FATAL_FAILURE(prepare_and_copy(f));
      ASSERT_NO_FATAL_FAILURE(finalize_until(f, point));
      committed_yet = committed_yet || point == "installer.committed";
      // Before the commit point the installation is still the copying intent;
      // from it on committed.json already names the whole target.
      EXPECT_EQ(fs::exists(f.updates() / "committed.json"), committed_yet);
      // The intent is still "copying" even past the commit point, because its removal comes later
      // than the commit.
      EXPECT_TRUE(intent_is_copying(f));
      if (committed_yet) {
        // Once committed.json exists it already holds the whole target, with the payload's legacy
        // proofs.
        EXPECT_EQ(*update_state::read_committed(f.updates() / "committed.json"), target_with(f, payload_proofs(f)));
      }

      if (desktop_first) {
        // A desktop completes a committed installation and leaves any other
        // to the setup program.
        EXPECT_EQ(error_text(finish_installer_intent(f.context)),
                  committed_yet ? "" : "Installer repair required: run the same signed installer again");
        // The desktop completed the committed installation, so there is nothing left for the setup
        // program to do.
        if (committed_yet) {
          expect_committed(f, payload_proofs(f));
          continue;
        }
        // The refused desktop start must leave the intent exactly in "copying", ready for the same
        // installer.
        EXPECT_TRUE(intent_is_copying(f));
      }
      ControlProbe probe;
      EXPECT_EQ(error_text(finalize_installer(f.context, probe.control())), "");
      // Whether or not a desktop ran first, the same installer's second finalize ends in the same
      // commit with the same proofs.
      expect_committed(f, payload_proofs(f));
    }
  }
}
#endif

}  // namespace
}  // namespace velmora::update_installer
