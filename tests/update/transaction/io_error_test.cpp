// A failing disk during an update. For each kind of file operation, the
// N-th operation of that kind fails (once, or from then on as a full disk
// does) for every N an update reaches; the health check passes, or refuses
// so that the roll-back runs on the failing disk too. Then the next start
// reconciles on a healthy disk, and the installation must hold exactly the
// old or exactly the new release with the saved conversations untouched,
// the error that reached the user must carry the system's text, nothing may
// claim a success that did not happen, and the same update must go through.

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "base/json/reader.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/failing_disk.hpp"
#include "fixtures/temp_dir.hpp"
#include "install_fixture.hpp"
#include "installer_host/installer_stages.hpp"
#include "main/installer_work.hpp"
#include "platform/basics/os_error.hpp"
#include "platform/basics/test_hooks.hpp"
#include "update/reconcile/reconcile.hpp"
#include "update/transaction/apply.hpp"
#include "update/transaction/last_attempt.hpp"
#include "update_state/files/bounded_read.hpp"

namespace velmora::update {
namespace {

namespace fs = std::filesystem;
namespace hooks = platform::test_hooks;
using velmora::testing::error_text;
using velmora::testing::read_text;
using velmora::testing::TempDir;
using velmora::testing::write_text;

const std::string kSaved =
    R"({"activeConversationId":"c1","conversations":[{"createdAt":"2026-01-02T03:04:05Z","id":"c1","pinOrigin":"none","title":"kept","updatedAt":"2026-01-02T03:04:05Z"}],"version":2})";

const bool kInMemory = velmora::testing::use_memory_temp_dir();

// The releases are signed once; every case installs them into a fresh root.
struct Releases {
  TempDir material;
  testing::TestRelease old, fresh;
};

const Releases& releases() {
  static const Releases* made = [] {
    auto* r = new Releases;
    auto old = testing::make_old_release(r->material.path());
    auto fresh = testing::make_new_release(r->material.path());
    if (!old || !fresh) std::abort();
    r->old = *old;
    r->fresh = *fresh;
    return r;
  }();
  return *made;
}

Result<void> healthy(const UpdaterContext&, const fs::path&, const base::JsonValue&) { return ok(); }
Result<void> refusing(const UpdaterContext&, const fs::path&, const base::JsonValue&) {
  return fail("Health refused: incomplete checks");
}

// The update staged in .updates/next, as the backend requests it.
Result<void> apply_staged(const UpdaterContext& context, const HealthRunner& health) {
  const base::JsonValue plan = TRY(update_state::read_json_file(context.installRoot / ".updates/next/plan.json"));
  std::atomic<bool> cancelled{false};
  return apply_update(context, plan.find("txId")->as_string(), plan.find("digest")->as_string(), cancelled, health);
}

// What the user is told of an attempt, as the shell's update driver runs
// it: the error apply returns (the "#3054 update:" line) and, when even the
// refusal cannot be recorded, that error too; the lines the transaction
// printed itself; and last-attempt.json as it stands afterwards. Empty when
// the update went through and nothing was reported.
struct Attempt {
  std::string error;  // apply's, "" on success
  std::string told;
};

Attempt attempt_update(const UpdaterContext& context, const HealthRunner& health) {
  ::testing::internal::CaptureStderr();
  const Result<void> applied = apply_staged(context, health);
  Attempt attempt{error_text(applied), ""};
  if (!applied) {
    attempt.told = "#3054 update: " + applied.error() + "\n";
    if (auto recorded = record_update_refusal(context, applied.error()); !recorded)
      attempt.told += "#3054 cannot record update refusal: " + recorded.error() + "\n";
  }
  attempt.told += ::testing::internal::GetCapturedStderr();
  const fs::path last_attempt = context.installRoot / ".updates/last-attempt.json";
  if (fs::exists(last_attempt)) attempt.told += read_text(last_attempt);
  return attempt;
}

Result<void> next_start(const fs::path& root) {
  const UpdaterContext context = TRY(testing::open_test_context(root));
  return reconcile_update_state(context, main::installer_work());
}

struct Matrix {
  velmora::testing::FailingDisk disk;
  bool health_fails = false;  // the roll-back runs on the failing disk
};

class UpdateOnFailingDisk : public ::testing::TestWithParam<Matrix> {
 protected:
  // One case: fails operation `n` of the kind. False once the update ended
  // without reaching `n`.
  bool run_case(long n) {
    const Matrix& m = GetParam();
    const hooks::FileFault fault = velmora::testing::fault_at(m.disk, n);
    SCOPED_TRACE(velmora::testing::fault_text(fault));
    TempDir dir;
    const fs::path root = dir.path();
    const Releases& r = releases();
    EXPECT_EQ(error_text(testing::install_release(root, r.old)), "");
    write_text(testing::data_root_of(root) / "conversations.json", kSaved);
    EXPECT_EQ(error_text(testing::stage_release(root, r.fresh, testing::kTxId)), "");

    Attempt attempt;
    long reached = 0;
    {
      auto context = testing::open_test_context(root);
      EXPECT_TRUE(context) << context.error();
      if (!context) return false;
      hooks::arm_file_fault(fault);
      attempt = attempt_update(*context, m.health_fails ? HealthRunner(refusing) : HealthRunner(healthy));
      reached = hooks::file_ops_counted(fault.op);
      hooks::arm_file_fault(std::nullopt);
    }
    const bool hit = reached >= n;
    if (!hit && !m.health_fails) {
      EXPECT_EQ(attempt.error, "") << "the update failed without a fault";
    }
    // A fault that changed the outcome is told with the system's own text.
    if (hit && (!attempt.error.empty() || attempt.told.find("cleanupPending") != std::string::npos)) {
      EXPECT_NE(attempt.told.find(platform::os_error_text(fault.error)), std::string::npos) << attempt.told;
    }

    // The next start, on a healthy disk.
    EXPECT_EQ(error_text(next_start(root)), "");
    auto context = testing::open_test_context(root);
    EXPECT_TRUE(context) << context.error();
    if (!context) return false;
    const bool is_new = testing::check_installed(root, *context, r.fresh).has_value();
    const auto is_old = testing::check_installed(root, *context, r.old);
    EXPECT_TRUE(is_new || is_old) << "neither release: " << is_old.error();
    if (attempt.error.empty() && !m.health_fails) {
      EXPECT_TRUE(is_new) << "an update reported done did not stand";
    }
    if (m.health_fails) {
      EXPECT_FALSE(is_new) << "a refused release was committed";
    }
    EXPECT_EQ(read_text(testing::data_root_of(root) / "conversations.json"), kSaved);
    const fs::path last_attempt = root / "install/.updates/last-attempt.json";
    if (!is_new && fs::exists(last_attempt)) {
      EXPECT_EQ(read_text(last_attempt).find(R"("ok":true)"), std::string::npos) << read_text(last_attempt);
    }

    // With the disk healthy the same update goes through: staged again by
    // the backend when the attempt used up the staged copy.
    if (!is_new && !m.health_fails) {
      if (!fs::exists(root / "install/.updates/next/plan.json")) {
        EXPECT_EQ(error_text(testing::stage_release(root, r.fresh, kRetryTxId)), "");
      }
      EXPECT_EQ(error_text(apply_staged(*context, healthy)), "");
      EXPECT_TRUE(testing::check_installed(root, *context, r.fresh).has_value());
      EXPECT_EQ(read_text(testing::data_root_of(root) / "conversations.json"), kSaved);
    }
    return hit;
  }

  static constexpr std::string_view kRetryTxId = "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
};

TEST_P(UpdateOnFailingDisk, EndsWithExactlyOneReleaseAndTheCause) {
  velmora::testing::sweep_failing_disk([this](long n) { return run_case(n); });
}

std::vector<Matrix> matrix() {
  std::vector<Matrix> rows;
  for (const bool health_fails : {false, true})
    for (const velmora::testing::FailingDisk& disk : velmora::testing::every_failing_disk())
      rows.push_back({disk, health_fails});
  return rows;
}

INSTANTIATE_TEST_SUITE_P(EveryOperation, UpdateOnFailingDisk, ::testing::ValuesIn(matrix()),
                         [](const auto& param_info) {
                           return velmora::testing::failing_disk_name(param_info.param.disk) +
                                  (param_info.param.health_fails ? "_health_refused" : "");
                         });

// The uninstaller's clearing of the updater state, with a transaction's
// folders staged in it (it only removes, so only removals can fail it): a
// failure stops it with the system's text, the
// conversations stay, and run again on a healthy disk it leaves nothing but
// the lock it holds.
class UninstallOnFailingDisk : public ::testing::TestWithParam<velmora::testing::FailingDisk> {
 protected:
  bool run_case(long n) {
    const auto fault = velmora::testing::fault_at(GetParam(), n);
    SCOPED_TRACE(velmora::testing::fault_text(fault));
    TempDir dir;
    const fs::path root = dir.path();
    EXPECT_EQ(error_text(testing::install_release(root, releases().old)), "");
    write_text(testing::data_root_of(root) / "conversations.json", kSaved);
    EXPECT_EQ(error_text(testing::stage_release(root, releases().fresh, testing::kTxId)), "");
    auto context = testing::open_test_context(root);
    EXPECT_TRUE(context) << context.error();
    if (!context) return false;
    const auto [reported, hit] = velmora::testing::run_on_failing_disk(
        fault, [&] { return error_text(installer_host::clear_updater_state(*context)); });
    EXPECT_EQ(error_text(installer_host::clear_updater_state(*context)), "");
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(context->installRoot / ".updates"))
      left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"owner.lock"});
    EXPECT_EQ(read_text(testing::data_root_of(root) / "conversations.json"), kSaved);
    return hit;
  }
};

TEST_P(UninstallOnFailingDisk, ClearsTheUpdaterStateOnceTheDiskIsHealthy) {
  velmora::testing::sweep_failing_disk([this](long n) { return run_case(n); });
}

INSTANTIATE_TEST_SUITE_P(EveryRemoval, UninstallOnFailingDisk,
                         ::testing::Values(velmora::testing::FailingDisk{hooks::FileOp::remove, false},
                                           velmora::testing::FailingDisk{hooks::FileOp::remove, true}),
                         [](const auto& param_info) { return velmora::testing::failing_disk_name(param_info.param); });

}  // namespace
}  // namespace velmora::update
