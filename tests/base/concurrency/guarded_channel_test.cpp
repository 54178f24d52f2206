// The lock that remembers a failure and the bounded channel.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "base/concurrency/channel.hpp"
#include "base/concurrency/guarded.hpp"

namespace velmora::base {
namespace {

using namespace std::chrono_literals;

// A holder that leaves through an exception poisons the value, and later lock() calls return an
// error instead of it.
TEST(Guarded, BreaksWhenAHolderFailsAndNeverOtherwise) {
  Guarded<int> value(1);
  {
    // The lock result converts to bool, and dereferencing it twice reaches the int.
    auto held = value.lock();
    ASSERT_TRUE(held);
    **held = 2;
  }
  // After an ordinary release the lock succeeds again and sees the 2 written inside it.
  ASSERT_TRUE(value.lock());
  EXPECT_EQ(**value.lock(), 2);
  try {
    auto held = value.lock();
    **held = 3;
    // The guard is destroyed during unwinding, which is what marks the lock as poisoned.
    throw std::runtime_error("inside");
  } catch (const std::runtime_error&) {
  }
  auto again = value.lock();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "poisoned lock: another task failed inside");
  EXPECT_FALSE(value.lock()) << "the mutex was released by the refusal";
}

TEST(Channel, TellsItemTimeoutAndDisconnectionApart) {
  auto [sender, receiver] = make_channel<int>();
  using Outcome = Receiver<int>::Outcome;
  // The channel is empty and the deadline lies ahead, so this waits about 20 ms and reports a
  // timeout.
  auto timed_out = receiver.receive_until(std::chrono::steady_clock::now() + 20ms);
  EXPECT_EQ(timed_out.outcome, Outcome::timeout);
  EXPECT_TRUE(sender.send(1));
  EXPECT_TRUE(sender.send(2));
  auto first = receiver.receive_until(std::chrono::steady_clock::now() - 1s);
  EXPECT_EQ(first.outcome, Outcome::item) << "a queued item is taken even past the deadline";
  EXPECT_EQ(first.item, 1);
  std::thread([s = std::move(sender)]() mutable {
    std::this_thread::sleep_for(30ms);
    s.send(3);
  }).detach();
  // receive() blocks until the thread sends 3 about 30 ms later.
  EXPECT_EQ(receiver.receive(), 2);
  EXPECT_EQ(receiver.receive(), 3);
  auto gone = receiver.receive_until(std::chrono::steady_clock::now() + 5s);
  EXPECT_EQ(gone.outcome, Outcome::disconnected);
  // Once disconnected and empty, receive() gives nullopt rather than blocking.
  EXPECT_EQ(receiver.receive(), std::nullopt);
}

TEST(Channel, SendingFailsOnceTheReceiverIsGone) {
  auto [sender, receiver] = make_channel<int>();
  { auto dropped = std::move(receiver); }
  // Dropping the receiver makes every further send fail.
  EXPECT_FALSE(sender.send(1));
}

}  // namespace
}  // namespace velmora::base
