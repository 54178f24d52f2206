/*
 * Checks that error texts give the system's message and then the number in parentheses, both for a
 * given code and for errno.
 */
#include "platform/basics/os_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace velmora::platform {
namespace {

TEST(OsErrorText, SystemMessageThenCode) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
  errno = EEXIST;
  EXPECT_EQ(last_os_error_text(), "File exists (os error 17)");
}

}  // namespace
}  // namespace velmora::platform
