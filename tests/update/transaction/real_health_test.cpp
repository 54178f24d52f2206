// An update whose health check is the shell's real runner: the new
// release's own runtime (a small launcher of the machine's Node.js) runs its
// own update-health.js in the health workspace.

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "backend/health_runner.hpp"
#include "base/json/writer.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/temp_dir.hpp"
#include "install_fixture.hpp"
#include "update/transaction/apply.hpp"

namespace velmora::update {
namespace {

namespace fs = std::filesystem;
using testing::kTxId;
using velmora::testing::error_text;
using velmora::testing::read_text;
using velmora::testing::TempDir;

// Reads its expectation, answers the start token with one report naming
// `skillSet` (the expected one unless a test says otherwise), and ends when
// its input closes.
std::string health_script(const std::string& skill_set) {
  return R"(const fs = require('fs');
const expected = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const skillSetId = )" +
         skill_set + R"(;
let answered = false;
process.stdin.on('data', () => {
  if (answered) return;
  answered = true;
  process.stdout.write(JSON.stringify({type: 'health', ok: true, appReleaseId: expected.appReleaseId, skillSetId}) + '\n');
});
process.stdin.on('end', () => process.exit(0));
)";
}

testing::RuntimeFiles runtime_with(const std::string& skill_set) {
  return {"#!/bin/sh\nexec " VELMORA_NODE " \"$@\"\n", health_script(skill_set)};
}

struct HealthCase {
  const char* name;
  std::string reported_set;  // JavaScript expression
  std::string expected;      // the error text, "" for a commit
};

class RealHealth : public ::testing::TestWithParam<HealthCase> {};

TEST_P(RealHealth, DecidesTheCommit) {
  const HealthCase& row = GetParam();
  TempDir dir;
  auto prepared = testing::prepare_update(dir.path(), runtime_with(row.reported_set));
  ASSERT_TRUE(prepared) << prepared.error();
  auto context = testing::open_test_context(dir.path());
  ASSERT_TRUE(context) << context.error();
  std::atomic<bool> cancelled{false};
  HealthRunner health = [](const UpdaterContext& ctx, const fs::path& workspace, const base::JsonValue& expectation) {
    return backend::run_complete_set_health(ctx.installRoot, workspace, expectation);
  };
  EXPECT_EQ(error_text(apply_update(*context, kTxId, prepared->fresh.release.digest, cancelled, health)), row.expected);
  auto state = testing::check_installed(dir.path(), *context, row.expected.empty() ? prepared->fresh : prepared->old);
  EXPECT_TRUE(state) << state.error();
  if (!row.expected.empty()) {
    EXPECT_EQ(read_text(context->installRoot / ".updates/last-attempt.json"),
              base::write_json(base::JsonObject{{"error", row.expected}}));
  }
}

INSTANTIATE_TEST_SUITE_P(Scripts, RealHealth,
                         ::testing::Values(HealthCase{"confirms_the_target", "expected.skillSetId", ""},
                                           HealthCase{"names_another_skill_set", "'0'.repeat(64)",
                                                      "Health target identity mismatch: skillSetId"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace velmora::update
