// A thread with a chosen stack size.

#include <gtest/gtest.h>
#include <pthread.h>

#include <thread>

#include "platform/basics/thread.hpp"

namespace velmora::platform {
namespace {

// Reads the calling thread's stack size from its pthread attributes. It returns 0 if
// pthread_getattr_np fails, which makes the test's size check fail.
std::size_t current_stack_size() {
  pthread_attr_t attr;
  std::size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }
  return size;
}

TEST(ThreadWithStack, RunsTheBodyOnAnotherThreadWithThatStackAndJoins) {
  // Stacks of 1, 8 and 32 MiB are tried. The reported size may exceed the request by less than 1
  // MiB. The body must run on a thread other than the caller's.
  for (std::size_t stack : {std::size_t(1) << 20, std::size_t(8) << 20, std::size_t(32) << 20}) {
    std::size_t seen = 0;
    std::thread::id body_thread;
    auto r = run_thread_with_stack(stack, [&] {
      seen = current_stack_size();
      body_thread = std::this_thread::get_id();
    });
    ASSERT_TRUE(r) << r.error();
    EXPECT_GE(seen, stack);
    EXPECT_LT(seen, stack + (std::size_t(1) << 20));
    EXPECT_NE(body_thread, std::this_thread::get_id());
  }
}

TEST(ThreadWithStack, AnImpossibleStackIsRefusedWithTheSystemText) {
  bool ran = false;
  // A stack of 2^62 bytes cannot be reserved. The error must end in the "(os error N)" form, and
  // the body must never run.
  auto r = run_thread_with_stack(std::size_t(1) << 62, [&] { ran = true; });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().ends_with(")")) << r.error();
  EXPECT_NE(r.error().find("(os error "), std::string::npos) << r.error();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace velmora::platform
