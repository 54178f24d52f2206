// The schema-1 installer intent on real signed material: what is accepted as
// still applicable, the copying step with its legacy checks and launcher
// move, the discard, and the installed bootstrap check.

#include "update_installer/installer_intent.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "base/encoding/base64.hpp"
#include "base/encoding/sha256.hpp"
#include "fixtures/temp_dir.hpp"
#include "platform/basics/host.hpp"
#include "signing/key.hpp"
#include "signing/legacy.hpp"
#include "signing/material.hpp"
#include "signing/release.hpp"
#include "update_state/files/reparse.hpp"
#include "update_state/records/state_files.hpp"

namespace velmora::update_installer {
namespace {

namespace fs = std::filesystem;
using update_state::Intent;

// The default bootstrap hash and context.bootstrapHash are both the SHA-256 of these bytes, so an
// installed launcher holding them counts as the running executable.
const std::string kLauncher = "the installed launcher";

using velmora::testing::read_text;

using velmora::testing::put;

// Success maps to "", so one EXPECT_EQ checks both the outcome and the exact message.
std::string error_text(const Result<void>& r) { return r ? std::string() : r.error(); }

// An installation, its data root and a release signed for them.
struct Installation {
  testing::TempDir dir;
  fs::path install = dir / "install";
  fs::path data = dir / "data";
  update::UpdaterContext context;
  signing::Release release;

  // bootstrap_hash only changes what the release is signed for; context.bootstrapHash below is
  // always the hash of kLauncher.
  explicit Installation(std::string bootstrap_hash = base::sha256_hex(kLauncher)) {
    put(dir / "resources/app/server.js", "server\n");
    put(dir / "skills/alpha/SKILL.md", "# Alpha\n");
    // .updates must exist before an intent file can be written into it.
    fs::create_directories(install / ".updates");
    fs::create_directories(data);
    signing::ReleaseSpec spec;
    spec.resources = dir / "resources";
    spec.skills = dir / "skills";
    spec.bootstrap_hash = bootstrap_hash;
    // The release is signed with the test key pair. The trust built below uses the public key of
    // that same pair, so the release verifies under the context.
    auto made = signing::make_release(spec, signing::test_key_pair());
    if (!made) ADD_FAILURE() << made.error();
    release = *made;
    const signing::TrustSpec trust = signing::test_trust_spec();
    context.installRoot = install;
    context.dataRoot = data;
    context.trust =
        update::Trust{trust.key_id,   base::encode_base64(signing::public_key_der(signing::test_key_pair())),
                      trust.channel,  trust.platform,
                      trust.base_url, trust.allow_insecure};
    context.bootstrapHash = base::sha256_hex(kLauncher);
  }

  // The intent records the current identities of the install and data folders, so later changes to
  // either show up as identity mismatches.
  Intent intent(std::string phase = "prepared") const {
    Intent intent;
    intent.schema = 1;
    intent.phase = std::move(phase);
    intent.installIdentity = *update_state::directory_identity(install);
    intent.dataIdentity = *update_state::directory_identity(data);
    // The target is made for data.string(), the same root as context.dataRoot, so it matches
    // unless a case changes it.
    intent.target = signing::committed_of(release, data.string(), "app-seed");
    return intent;
  }
  void write(const Intent& intent) const {
    ASSERT_TRUE(update_state::write_state_intent(installer_intent_path(context), intent).has_value());
  }
  fs::path intent_file() const { return installer_intent_path(context); }
};

TEST(ReadInstallerIntent, AcceptsOnlyAnIntentThatStillApplies) {
  struct Case {
    const char* name;
    std::function<void(Installation&, Intent&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"prepared", {}, ""},
      {"copying", [](Installation&, Intent& i) { i.phase = "copying"; }, ""},
      {"committed phase", [](Installation&, Intent& i) { i.phase = "committed"; },
       "Unknown installer intent; repair required"},
      {"schema 2", [](Installation&, Intent& i) { i.schema = 2; }, "Unknown installer intent; repair required"},
      {"another install folder", [](Installation&, Intent& i) { i.installIdentity = "1:2"; },
       "Installer directory identity changed; repair required"},
      {"data root made anew",
       [](Installation& f, Intent&) {
         // Removing and re-creating the data root keeps its path but gives it a new identity,
         // which the read detects.
         fs::remove_all(f.data);
         fs::create_directories(f.data);
       },
       "Installer directory identity changed; repair required"},
      {"data root gone", [](Installation& f, Intent&) { fs::remove_all(f.data); },
       "No such file or directory (os error 2)"},
      {"target for another data root", [](Installation&, Intent& i) { i.target.dataRoot = "/elsewhere"; },
       "Update belongs to another data root"},
      {"running executable changed", [](Installation& f, Intent&) { f.context.bootstrapHash = std::string(64, 'a'); },
       "A signed installer with a new bootstrap is required"},
  };
  for (const Case& c : cases) {
    Installation f;
    Intent intent = f.intent();
    // change is empty in the "prepared" case, which writes the intent as made.
    if (c.change) c.change(f, intent);
    f.write(intent);
    auto read = read_installer_intent(f.context);
    EXPECT_EQ(read ? std::string() : read.error(), c.error) << c.name;
    if (read) {
      // An accepted intent must come back equal to what was written.
      EXPECT_EQ(*read, intent) << c.name;
    }
  }
}

TEST(ReadInstallerIntent, FileErrorsAndTheSizeLimit) {
  Installation f;
  auto missing = read_installer_intent(f.context);
  EXPECT_EQ(missing ? std::string() : missing.error(), "No such file or directory (os error 2)");
  {
    // Seeking to 100'663'296 and writing one byte leaves a file of 100'663'297 bytes, one byte
    // over the limit the read enforces.
    std::ofstream out(f.intent_file(), std::ios::binary);
    out.seekp(100'663'296);
    out.put(' ');
  }
  auto large = read_installer_intent(f.context);
  EXPECT_EQ(large ? std::string() : large.error(), "File limit: " + f.intent_file().string());
  // Truncated to exactly 100'663'296 bytes, the file passes the size check and then fails as JSON.
  // That is why only the prefix of the error is checked.
  fs::resize_file(f.intent_file(), 100'663'296);
  auto exact = read_installer_intent(f.context);  // read, then refused as JSON
  EXPECT_NE(exact ? std::string() : exact.error().substr(0, 10), "File limit");
}

TEST(DiscardPreparedIntent, RemovesOnlyAPreparedIntent) {
  struct Case {
    const char* name;
    std::optional<std::string> phase;
    std::string error;
    bool file_left;
  };
  const Case cases[] = {
      {"no intent", std::nullopt, "", false},
      {"prepared", "prepared", "", false},
      {"copying", "copying", "Installer copying has started; repair with the same installer", true},
      {"unknown phase", "done", "Unknown installer intent; repair required", true},
  };
  for (const Case& c : cases) {
    Installation f;
    // With no phase nothing is written; discarding a missing intent still succeeds.
    if (c.phase) f.write(f.intent(*c.phase));
    EXPECT_EQ(error_text(discard_prepared_intent(f.context)), c.error) << c.name;
    // Only the refused phases leave the file in place.
    EXPECT_EQ(fs::exists(f.intent_file()), c.file_left) << c.name;
  }
}

TEST(BeginInstallerCopying, MovesTheIntentToCopyingAndTheLegacyLauncherAside) {
  struct Case {
    const char* name;
    std::function<void(Installation&)> arrange;
    bool launcher_moved;
  };
  const Case cases[] = {
      {"legacy installation", {}, true},
      {"committed installation", [](Installation& f) { put(f.install / ".updates/committed.json", "{}"); }, false},
      {"no launcher", [](Installation& f) { fs::remove(f.install / platform::kExecutableName); }, false},
      {"launcher already disabled",
       [](Installation& f) { put(f.install / ".updates/legacy-launcher.disabled", "older"); }, false},
  };
  for (const Case& c : cases) {
    Installation f;
    // The launcher is written before arrange, so the "no launcher" case can remove it.
    put(f.install / platform::kExecutableName, kLauncher);
    f.write(f.intent());
    if (c.arrange) c.arrange(f);
    EXPECT_EQ(error_text(begin_installer_copying(f.context)), "") << c.name;
    EXPECT_EQ(read_installer_intent(f.context)->phase, "copying") << c.name;
    // The launcher stays in place unless it was moved aside, except in the case that removed it.
    EXPECT_EQ(fs::exists(f.install / platform::kExecutableName),
              !c.launcher_moved && c.name != std::string("no launcher"))
        << c.name;
    if (c.launcher_moved) {
      EXPECT_EQ(read_text(f.install / ".updates/legacy-launcher.disabled"), kLauncher) << c.name;
    }
    // Once a launcher was put aside, a second run moves nothing more.
    if (fs::exists(f.install / ".updates/legacy-launcher.disabled")) {
      put(f.install / platform::kExecutableName, "new launcher");
      EXPECT_EQ(error_text(begin_installer_copying(f.context)), "") << c.name;
      EXPECT_EQ(read_text(f.install / platform::kExecutableName), "new launcher") << c.name;
      EXPECT_EQ(read_installer_intent(f.context)->phase, "copying") << c.name;
    }
  }
}

TEST(BeginInstallerCopying, LegacyMigrationInputMustBeUnchanged) {
  const std::string conversations = R"({"version":2,"conversations":[]})";
  // The receipt's inputSha256 is the digest of conversations.json at prepare time. Copying
  // compares it with the file as it is now.
  const std::string input = base::sha256_hex(conversations);
  struct Case {
    const char* name;
    std::optional<std::string> receipt;
    std::optional<std::string> index;  // conversations.json
    std::string error;
  };
  // A change to the input is accepted when conversations.json records legacySkillMigration with
  // the receipt's own id. If the ids differ, the change is refused.
  const Case cases[] = {
      {"no receipt", std::nullopt, std::nullopt, ""},
      {"input unchanged", R"({"receiptId":"r1","inputSha256":")" + input + R"("})", conversations, ""},
      {"input changed", R"({"receiptId":"r1","inputSha256":")" + input + R"("})",
       R"({"version":2,"conversations":[{}]})", "Legacy migration input changed before copying; repair required"},
      {"changed but applied", R"({"receiptId":"r1","inputSha256":")" + input + R"("})",
       R"({"version":2,"conversations":[{}],"legacySkillMigration":{"receiptId":"r1"}})", ""},
      {"applied by another receipt", R"({"receiptId":"r1","inputSha256":")" + input + R"("})",
       R"({"version":2,"conversations":[{}],"legacySkillMigration":{"receiptId":"r2"}})",
       "Legacy migration input changed before copying; repair required"},
      {"both receipt ids missing", R"({"inputSha256":"x"})", R"({"legacySkillMigration":{}})", ""},
      {"input digest missing", R"({"receiptId":"r1"})", conversations, "Missing string: inputSha256"},
      {"conversations missing", R"({"receiptId":"r1"})", std::nullopt, "No such file or directory (os error 2)"},
      {"conversations not strict JSON", R"({"receiptId":"r1"})", R"({"a":1,"a":1})",
       "Duplicate JSON key at line 1 column 10"},
  };
  for (const Case& c : cases) {
    Installation f;
    f.write(f.intent());
    // Without a receipt file the migration check is skipped, whatever conversations.json holds.
    if (c.receipt) put(f.data / "legacy-skill-migration.json", *c.receipt);
    if (c.index) put(f.data / "conversations.json", *c.index);
    EXPECT_EQ(error_text(begin_installer_copying(f.context)), c.error) << c.name;
    // A refused copying step leaves the intent in "prepared".
    EXPECT_EQ(read_installer_intent(f.context)->phase, c.error.empty() ? "copying" : "prepared") << c.name;
  }
}

TEST(VerifyInstalledBootstrap, InstalledLauncherMustBeTheRunningExecutable) {
  struct Case {
    const char* name;
    std::optional<std::string> launcher;
    std::string error;
  };
  const Case cases[] = {
      {"identical", kLauncher, ""},
      {"other bytes", kLauncher + " ", "Installed bootstrap bytes mismatch; repair required"},
      {"empty", "", "Installed bootstrap bytes mismatch; repair required"},
      {"missing", std::nullopt, "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    Installation f;
    // In the "missing" case nothing is written, so the launcher file is absent and the OS error is
    // reported.
    if (c.launcher) put(f.install / platform::kExecutableName, *c.launcher);
    EXPECT_EQ(error_text(verify_installed_bootstrap(f.context)), c.error) << c.name;
  }
}

}  // namespace
}  // namespace velmora::update_installer
