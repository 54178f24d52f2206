#include "platform/named_guard.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace velmora::platform {
namespace {

std::string unique_name(const std::string& tag) {
  return "velmora-guard-test-" + tag + "-" + std::to_string(::getpid());
}

TEST(NamedGuard, OneHolderAtATimeAndTheNameIsFreeAgainAfterRelease) {
  const std::string name = unique_name("cycle");
  auto first = claim_named_guard(name);
  ASSERT_TRUE(first) << first.error().text;

  auto second = claim_named_guard(name);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, NamedGuardFailure::Kind::held);
  EXPECT_NE(second.error().text.find("os error"), std::string::npos);

  // Another name is independent.
  auto other = claim_named_guard(name + "-other");
  EXPECT_TRUE(other);

  first->socket.reset();
  auto third = claim_named_guard(name);
  EXPECT_TRUE(third) << third.error().text;
}

TEST(NamedGuard, AKilledHolderReleasesTheName) {
  const std::string name = unique_name("killed");
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto held = claim_named_guard(name);
    char byte = held ? 1 : 0;
    (void)!::write(ready[1], &byte, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(byte, 1);

  auto while_held = claim_named_guard(name);
  EXPECT_FALSE(while_held);

  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  auto after = claim_named_guard(name);
  EXPECT_TRUE(after) << after.error().text;
}

TEST(NamedGuard, UnusableNamesAreRefusedWithoutAClaim) {
  for (const std::string& name : {std::string(), std::string(200, 'x')}) {
    auto claim = claim_named_guard(name);
    ASSERT_FALSE(claim) << name.size();
    EXPECT_EQ(claim.error().kind, NamedGuardFailure::Kind::unavailable);
  }
}

}  // namespace
}  // namespace velmora::platform
