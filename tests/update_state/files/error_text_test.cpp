#include <gtest/gtest.h>

#include "update_state/files/error_text.hpp"

namespace velmora::update_state {
namespace {

TEST(ErrorTexts, IoErrorIsSystemMessageWithCode) {
  EXPECT_EQ(io_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(io_error_text(13), "Permission denied (os error 13)");
}

}  // namespace
}  // namespace velmora::update_state
