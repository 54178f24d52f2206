/*
 * Checks that raise_open_file_limit lifts the soft limit on descriptors up to the hard limit, and
 * that calling it again changes nothing. SavedDescriptorLimit records the limits when built and
 * restores them when destroyed, so the lowered soft limit never outlives the test.
 */
#include "platform/processes/resource_limits.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace velmora::platform {
namespace {

class SavedDescriptorLimit {
 public:
  SavedDescriptorLimit() { EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0); }
  ~SavedDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  SavedDescriptorLimit(const SavedDescriptorLimit&) = delete;
  SavedDescriptorLimit& operator=(const SavedDescriptorLimit&) = delete;
  const rlimit& saved() const { return saved_; }

 private:
  rlimit saved_{};
};

rlimit current_limit() {
  rlimit now{};
  EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  return now;
}

TEST(RaiseOpenFileLimit, LiftsTheSoftLimitToTheHardOne) {
  SavedDescriptorLimit saved;
  // Lowering the soft limit to 64 needs a hard limit above 64, or the call would have nothing to
  // raise.
  if (saved.saved().rlim_max <= 64) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  rlimit lowered = saved.saved();
  // Only the soft limit drops. An unprivileged process may raise its soft limit back up to the
  // hard limit.
  lowered.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  ASSERT_TRUE(raise_open_file_limit());
  EXPECT_EQ(current_limit().rlim_cur, saved.saved().rlim_max);
  EXPECT_EQ(current_limit().rlim_max, saved.saved().rlim_max);
  // Again, with nothing left to raise: no change and no failure.
  ASSERT_TRUE(raise_open_file_limit());
  EXPECT_EQ(current_limit().rlim_cur, saved.saved().rlim_max);
}

}  // namespace
}  // namespace velmora::platform
