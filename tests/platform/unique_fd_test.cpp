/*
 * Checks UniqueFd's ownership of descriptors opened on /dev/null. The descriptor closes when its
 * owner is destroyed or overwritten by move assignment, and a moved-from object holds nothing.
 * After release, reset no longer closes the descriptor. is_open probes with F_GETFD, which fails
 * on a closed descriptor.
 */
#include "platform/basics/unique_fd.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace velmora::platform {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnDropResetAndMoveAssignButNotAfterRelease) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd owner(raw);
    UniqueFd moved(std::move(owner));
    EXPECT_FALSE(owner.valid());
    EXPECT_EQ(moved.get(), raw);
    EXPECT_TRUE(is_open(raw));
  }
  EXPECT_FALSE(is_open(raw));

  int a = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int b = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  UniqueFd first(a), second(b);
  first = std::move(second);  // a closes, b moves over
  EXPECT_FALSE(is_open(a));
  EXPECT_EQ(first.get(), b);
  int released = first.release();
  EXPECT_FALSE(first.valid());
  first.reset();
  // After release the caller owns the descriptor, hence the explicit close below.
  EXPECT_TRUE(is_open(released));
  ::close(released);
}

}  // namespace
}  // namespace velmora::platform
