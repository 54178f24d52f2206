#include "update_recovery/writer_fence.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <string>

#include "fixtures/error_text.hpp"
#include "platform/process_lookup.hpp"

namespace velmora::update_recovery {
namespace {

using velmora::testing::error_text;

std::uint64_t creation_time_of(long pid) {
  auto process = platform::open_process(pid);
  EXPECT_TRUE(process && *process);
  auto created = platform::process_creation_time(**process);
  EXPECT_TRUE(created) << created.error().text();
  return created.value_or(0);
}

// A child that stays alive until it is killed.
pid_t start_sleeper() {
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  return child;
}

TEST(PreviousWriterGone, TellsARunningWriterFromAnEndedOrReplacedOne) {
  const pid_t child = start_sleeper();
  ASSERT_GT(child, 0);
  const std::uint64_t child_created = creation_time_of(child);
  const std::uint64_t own_created = creation_time_of(::getpid());
  ASSERT_NE(child_created, 0u);

  struct Case {
    const char* name;
    update_state::InstallerWriter writer;
    bool gone;
  };
  const Case running[] = {
      {"the running writer", {static_cast<std::uint32_t>(child), child_created}, false},
      {"this process", {static_cast<std::uint32_t>(::getpid()), own_created}, false},
      {"its id reused by another process", {static_cast<std::uint32_t>(child), child_created + 1}, true},
      {"no process has the id", {0x7fffffffu, 1}, true},
      {"an id no process can have", {0xffffffffu, 1}, true},
  };
  for (const Case& c : running) {
    SCOPED_TRACE(c.name);
    auto gone = previous_writer_gone(c.writer);
    ASSERT_TRUE(gone) << gone.error();
    EXPECT_EQ(*gone, c.gone);
  }

  // Ended but not yet reaped: the process object still exists, yet the writer is gone.
  ::kill(child, SIGKILL);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  auto zombie = previous_writer_gone({static_cast<std::uint32_t>(child), child_created});
  ASSERT_TRUE(zombie) << zombie.error();
  EXPECT_TRUE(*zombie);

  // Reaped: nothing has the id any more.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  auto reaped = previous_writer_gone({static_cast<std::uint32_t>(child), child_created});
  ASSERT_TRUE(reaped) << reaped.error();
  EXPECT_TRUE(*reaped);
}

TEST(ProcessCreationTime, IsStableForOneProcessAndDiffersForALaterOne) {
  const std::uint64_t first = creation_time_of(::getpid());
  EXPECT_EQ(creation_time_of(::getpid()), first);
  ::usleep(20'000);  // more than one clock tick
  const pid_t child = start_sleeper();
  ASSERT_GT(child, 0);
  EXPECT_GT(creation_time_of(child), first);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace velmora::update_recovery
