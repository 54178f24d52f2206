// scripts/make-demo.sh lays out an installation, its first start is
// reconciled, scripts/demo-update.sh stages the next release, and the
// updater applies the staged plan: the normal release is committed, the one
// made with --failing-health is refused by its own health script.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "backend/health_runner.hpp"
#include "base/encoding/sha256.hpp"
#include "base/json/reader.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/temp_dir.hpp"
#include "install_fixture.hpp"
#include "main/installer_work.hpp"
#include "platform/basics/host.hpp"
#include "update/context/open_context.hpp"
#include "update/reconcile/reconcile.hpp"
#include "update/transaction/apply.hpp"
#include "update/verification/verified_target.hpp"

namespace velmora::update {
namespace {

namespace fs = std::filesystem;
using velmora::testing::error_text;
using velmora::testing::read_text;
using velmora::testing::TempDir;

// Single quotes keep a path as one word for the shell that std::system starts, even when it
// contains spaces.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// Runs a repository script with `arguments` and `data` as the data
// directory; its output goes to `log`.
int run_script(const std::string& script, const std::string& arguments, const fs::path& data, const fs::path& log) {
  // The data directory reaches the script through PELLOMAR_DATA_DIR and the build directory
  // through -b; both output streams go to the log, so a failed ASSERT can print it.
  const std::string command = "PELLOMAR_DATA_DIR=" + quoted(data) + " bash " +
                              quoted(fs::path(VELMORA_SOURCE_DIR) / "scripts" / script) + " -b " +
                              quoted(VELMORA_BINARY_DIR) + " " + arguments + " >" + quoted(log) + " 2>&1";
  // This is the shell's status, and callers accept only 0.
  return std::system(command.c_str());
}

std::string version_of(const fs::path& install) {
  // On a parse failure the error text stands in for the version, so a comparison against a version
  // fails and shows why.
  auto distribution = base::parse_strict_json(read_text(install / "distribution.json"), 4096);
  return distribution ? distribution->find("version")->as_string() : distribution.error();
}

// One staging scenario: it names the test, gives the script option, and sets the expected outcome
// of apply_update.
struct StagingCase {
  const char* name;
  std::string option;   // scripts/demo-update.sh's extra option
  std::string refusal;  // apply_update's error text, "" for a commit
  std::string version;  // distribution.json's version afterwards
};

class DemoUpdate : public ::testing::TestWithParam<StagingCase> {};

TEST_P(DemoUpdate, StagedReleaseIsJudgedByItsOwnHealthCheck) {
  const StagingCase& row = GetParam();
  TempDir dir;
  const fs::path install = dir.path() / "install";
  const fs::path data = dir.path() / "data";
  const fs::path log = dir.path() / "script.log";
  // The log is printed only when the script fails.
  ASSERT_EQ(run_script("make-demo.sh", quoted(install), data, log), 0) << read_text(log);
  fs::create_directories(data);

  // The bootstrap hash is the SHA-256 of the installed executable's bytes.
  const std::string bootstrap = base::sha256_hex(read_text(install / platform::kExecutableName));
  auto context = open_updater_context(install, data, testing::test_trust(), bootstrap, ContextMode::desktop,
                                      check_committed_state);
  ASSERT_TRUE(context) << context.error();
  // The first start: the seed becomes the committed release.
  ASSERT_EQ(error_text(reconcile_update_state(*context, main::installer_work())), "");
  // After the first start the seed release, 0.5.5, is the committed one.
  ASSERT_EQ(version_of(install), "0.5.5");

  // An empty option stages the normal release, and --failing-health stages one whose health script
  // refuses.
  ASSERT_EQ(run_script("demo-update.sh", row.option + " " + quoted(install), data, log), 0) << read_text(log);
  // The plan supplies txId and digest, and apply_update needs both.
  auto plan = base::parse_strict_json(read_text(install / ".updates/next/plan.json"), 4096);
  ASSERT_TRUE(plan) << plan.error();
  const std::string tx_id = plan->find("txId")->as_string();
  // The staged payload sits in the data directory's staging folder under the transaction id.
  ASSERT_TRUE(fs::is_directory(data / "skill-store/staging" / tx_id / "release-notes"));

  // Nothing sets this flag, so apply_update is never cancelled and the health check decides the
  // result.
  std::atomic<bool> cancelled{false};
  // The runner checks the staged workspace against the expectation using the release's own
  // complete health set.
  HealthRunner health = [](const UpdaterContext& ctx, const fs::path& workspace, const base::JsonValue& expectation) {
    return backend::run_complete_set_health(ctx.installRoot, workspace, expectation);
  };
  // error_text gives "" on success, so an empty refusal means the update was committed.
  EXPECT_EQ(error_text(apply_update(*context, tx_id, plan->find("digest")->as_string(), cancelled, health)),
            row.refusal);
  // A commit moves the version to 0.5.6, while a refusal leaves 0.5.5 in place.
  EXPECT_EQ(version_of(install), row.version);
  // last-attempt.json is compared byte for byte: the txId on success, otherwise the refusal text.
  const std::string attempt = read_text(install / ".updates/last-attempt.json");
  if (row.refusal.empty()) {
    EXPECT_EQ(attempt, "{\"ok\":true,\"txId\":\"" + tx_id + "\"}");
    EXPECT_NE(read_text(install / ".updates/committed.json").find(tx_id), std::string::npos);
  } else {
    EXPECT_EQ(attempt, "{\"error\":\"" + row.refusal + "\"}");
  }
}

// The name generator turns each row's name into the test's suffix, such as normal_release.
INSTANTIATE_TEST_SUITE_P(Stagings, DemoUpdate,
                         ::testing::Values(StagingCase{"normal_release", "", "", "0.5.6"},
                                           StagingCase{"failing_health", "--failing-health",
                                                       "Health refused: demo release refuses its own health check",
                                                       "0.5.5"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace velmora::update
