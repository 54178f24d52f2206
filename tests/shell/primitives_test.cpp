// The shell's small building blocks: the lock that remembers a failure, the
// startup channel and white-space trimming.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "shell/channel.hpp"
#include "shell/guarded.hpp"
#include "shell/text.hpp"

namespace velmora::shell {
namespace {

using namespace std::chrono_literals;

// lock returns an expected-like handle, and two dereferences reach the int. A holder that leaves
// its scope normally keeps the lock usable and its write (2) visible. A holder unwound by an
// exception poisons the lock, and every later lock fails with the same message.
TEST(Guarded, BreaksWhenAHolderFailsAndNeverOtherwise) {
  Guarded<int> value(1);
  {
    auto held = value.lock();
    ASSERT_TRUE(held);
    **held = 2;
  }
  ASSERT_TRUE(value.lock());
  EXPECT_EQ(**value.lock(), 2);
  try {
    auto held = value.lock();
    **held = 3;
    throw std::runtime_error("inside");
  } catch (const std::runtime_error&) {
  }
  auto again = value.lock();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "poisoned lock: another task failed inside");
  // A second refusal, rather than a hang, shows that the first refusal released the mutex.
  EXPECT_FALSE(value.lock()) << "the mutex was released by the refusal";
}

// receive_until has three outcomes. It reports timeout when nothing is queued by the deadline,
// item when something is queued (even past the deadline), and disconnected once every sender is
// gone and the queue is empty.
TEST(Channel, TellsItemTimeoutAndDisconnectionApart) {
  auto [sender, receiver] = make_channel<int>();
  using Outcome = Receiver<int>::Outcome;
  auto timed_out = receiver.receive_until(std::chrono::steady_clock::now() + 20ms);
  EXPECT_EQ(timed_out.outcome, Outcome::timeout);
  EXPECT_TRUE(sender.send(1));
  EXPECT_TRUE(sender.send(2));
  auto first = receiver.receive_until(std::chrono::steady_clock::now() - 1s);
  EXPECT_EQ(first.outcome, Outcome::item) << "a queued item is taken even past the deadline";
  EXPECT_EQ(first.item, 1);
  // The moved sender now lives only in this thread, so the channel disconnects when the thread
  // ends; the later wait with a five-second deadline then reports disconnected.
  std::thread([s = std::move(sender)]() mutable {
    std::this_thread::sleep_for(30ms);
    s.send(3);
  }).detach();
  EXPECT_EQ(receiver.receive(), 2);
  EXPECT_EQ(receiver.receive(), 3);
  auto gone = receiver.receive_until(std::chrono::steady_clock::now() + 5s);
  EXPECT_EQ(gone.outcome, Outcome::disconnected);
  // After disconnection the blocking receive returns std::nullopt instead of an item.
  EXPECT_EQ(receiver.receive(), std::nullopt);
}

// Once the only receiver is destroyed, send returns false.
TEST(Channel, SendingFailsOnceTheReceiverIsGone) {
  auto [sender, receiver] = make_channel<int>();
  { auto dropped = std::move(receiver); }
  EXPECT_FALSE(sender.send(1));
}

// White space is removed at both ends only, and inner spaces survive ("a b"). Bytes that are
// incomplete or stray UTF-8 at either end are not white space, so trimming stops at them.
TEST(TrimUnicodeWhitespace, BothEndsOnly) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {" \t\r\n\v\f a b \n", "a b"},
      {"\xC2\x85\xC2\xA0x\xE2\x80\x89\xE3\x80\x80", "x"},  // NEL, NBSP, thin space, ideographic
      {"\xE2\x80\x8B"
       "x",
       "\xE2\x80\x8B"
       "x"},  // zero-width space is not white space
      {"   ", ""},
      {"", ""},
      // Bytes that are not UTF-8 are no white space, and nothing is read
      // past them.
      {"\xC3", "\xC3"},
      {" \xE2\x80", "\xE2\x80"},
      {"x \x80", "x \x80"},
      {"\xF0 ", "\xF0"},
  };
  for (auto& c : cases) EXPECT_EQ(trim_unicode_whitespace(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace velmora::shell
