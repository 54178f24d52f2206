// A prepare killed at each of its crash points, as a power cut or a killed
// helper would leave it: the child process that runs it ends itself with
// SIGKILL at the point, with nothing flushed or undone. Before installer.json
// is written nothing live may have changed and a new prepare must succeed;
// once it is written the transaction is there to be continued or restored.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "fixtures/error_text.hpp"
#include "platform/basics/test_hooks.hpp"
#include "update_recovery/model/recovery_intent.hpp"
#include "update_recovery/prepare_fixtures.hpp"
#include "update_recovery/transaction/prepare_fault_points.hpp"

namespace velmora::update_recovery {
namespace {

using namespace testing;
using velmora::testing::error_text;
using velmora::testing::read_text;

// Runs the prepare in a child process killed at `point`; true when it died
// there (and not of anything else, nor by finishing).
bool prepare_killed_at(PrepareFixture& f, std::string_view point) {
  const pid_t child = ::fork();
  if (child == 0) {
    platform::test_hooks::set_observer([point](std::string_view reached, std::string_view detail) {
      if (reached == point && detail.size() == 64) std::raise(SIGKILL);
    });
    (void)f.prepare();
    ::_exit(0);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return false;
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

std::size_t workspaces_of(const PrepareFixture& f) {
  const fs::path folder = f.updates() / "installer-recovery";
  if (!fs::exists(folder)) return 0;
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

class PrepareCrash : public ::testing::TestWithParam<std::string_view> {};

TEST_P(PrepareCrash, NothingLiveChangesBeforeTheIntent) {
  const std::string_view point = GetParam();
  PrepareFixture f({.sequence = 2});
  const OldRelease old = install_committed_release(f);
  const std::string highest = read_text(f.updates() / "highest.json");
  const LivePicture before = live_picture(f);

  ASSERT_TRUE(prepare_killed_at(f, point));
  EXPECT_EQ(live_picture(f), before);
  EXPECT_EQ(workspaces_of(f), 1u);
  const bool watermark_advanced = point == kPrepareWatermarkAccepted || point == kPrepareIntentWritten;
  EXPECT_EQ(read_text(f.updates() / "highest.json") != highest, watermark_advanced);

  if (point == kPrepareIntentWritten) {
    auto intent = read_recovery_intent(f.context);
    ASSERT_TRUE(intent) << intent.error();
    EXPECT_EQ(intent->phase, "prepared");
    EXPECT_EQ(error_text(f.prepare()), "Pending installer must be recovered before preparing another transaction");
    return;
  }
  EXPECT_FALSE(fs::exists(f.updates() / "installer.json"));
  // The leftovers are nobody's: the next prepare starts a new transaction.
  ASSERT_EQ(error_text(f.prepare()), "");
  EXPECT_EQ(workspaces_of(f), 2u);
  EXPECT_TRUE(read_recovery_intent(f.context));
  EXPECT_EQ(live_picture(f), before);
}

INSTANTIATE_TEST_SUITE_P(EveryPoint, PrepareCrash, ::testing::ValuesIn(kPrepareFaultPoints),
                         [](const ::testing::TestParamInfo<std::string_view>& point) {
                           std::string name(point.param.substr(point.param.find('.') + 1));
                           for (char& c : name)
                             if (c == '-') c = '_';
                           return name;
                         });

// A fresh installation reaches every point but the two backups; a crash
// leaves the data directory alone and the install root holding .updates.
TEST(PrepareCrashFresh, EveryPointOfAFreshInstallation) {
  for (std::string_view point : kPrepareFaultPoints) {
    if (point == kPrepareOldInstallationCopied || point == kPrepareOldSeedCopied) continue;
    PrepareFixture f;
    const LivePicture before = live_picture(f);
    ASSERT_TRUE(prepare_killed_at(f, point)) << point;
    EXPECT_EQ(live_picture(f).data, before.data) << point;
    EXPECT_EQ(live_picture(f).legacy, before.legacy) << point;
    EXPECT_EQ(fs::exists(f.updates() / "installer.json"), point == kPrepareIntentWritten) << point;
    if (point != kPrepareIntentWritten) {
      EXPECT_EQ(error_text(f.prepare()), "") << point;
    }
    EXPECT_TRUE(read_recovery_intent(f.context)) << point;
  }
}

}  // namespace
}  // namespace velmora::update_recovery
