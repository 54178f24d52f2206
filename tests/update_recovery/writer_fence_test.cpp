#include "update_recovery/writer_fence.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <string>

#include "fixtures/error_text.hpp"
#include "platform/process_lookup.hpp"
#include "update_state/json/reader.hpp"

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

// Now on the system clock, in 100 ns units since 1601-01-01 UTC.
std::uint64_t now_since_1601() {
  const auto since_1970 =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return 116'444'736'000'000'000ULL + static_cast<std::uint64_t>(since_1970.count() / 100);
}

// The identity is recorded as the installer helper records it when it binds
// the setup program, and then fenced as a later run fences it.
TEST(ObservedWriter, RecordsTheSetupProcessInTheClockTheFenceReads) {
  const std::uint64_t before = now_since_1601();
  const pid_t child = start_sleeper();
  ASSERT_GT(child, 0);
  auto observed = observe_installer_writer(static_cast<std::uint32_t>(child));
  ASSERT_TRUE(observed) << observed.error();
  // Through the record's text form, as an intent keeps it on disk.
  std::string recorded;
  update_state::serialize_installer_writer(observed->identity, recorded);
  auto parsed = update_state::parse_strict_json(recorded, 1 << 10);
  ASSERT_TRUE(parsed) << parsed.error();
  auto read_back = update_state::deserialize_installer_writer(*parsed);
  ASSERT_TRUE(read_back) << read_back.error();
  const update_state::InstallerWriter writer = *read_back;
  EXPECT_EQ(writer, observed->identity);
  EXPECT_EQ(writer.pid, static_cast<std::uint32_t>(child));
  // A wall-clock start time: the boot time in /proc/stat is whole seconds, so
  // the value may lie up to a second before the fork.
  EXPECT_GE(writer.created + 10'000'000ULL, before);
  EXPECT_LE(writer.created, now_since_1601());
  EXPECT_EQ(platform::zero_wait(observed->process), platform::ZeroWait::timed_out);

  auto live = previous_writer_gone(writer);
  ASSERT_TRUE(live) << live.error();
  EXPECT_FALSE(*live) << "a running setup program must fence a rollback";

  ::kill(child, SIGKILL);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(platform::zero_wait(observed->process), platform::ZeroWait::signalled);
  // Ended but not reaped, the held process still has its time.
  auto zombie_time = platform::process_creation_time(observed->process.ref());
  ASSERT_TRUE(zombie_time) << zombie_time.error().text();
  EXPECT_EQ(*zombie_time, writer.created);
  auto exited = observe_installer_writer(static_cast<std::uint32_t>(child));
  ASSERT_FALSE(exited);
  EXPECT_EQ(exited.error(), "Installer writer already exited");
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  // Once reaped, its id may name another process: no time is given for it.
  EXPECT_FALSE(platform::process_creation_time(observed->process.ref()));

  auto dead = previous_writer_gone(writer);
  ASSERT_TRUE(dead) << dead.error();
  EXPECT_TRUE(*dead);
}

TEST(ObservedWriter, RefusesWhatIsNoRunningProcess) {
  for (const std::uint32_t pid : {0u, 0x7fffffffu, 0xffffffffu}) {
    SCOPED_TRACE(pid);
    auto observed = observe_installer_writer(pid);
    ASSERT_FALSE(observed);
    EXPECT_EQ(observed.error(), "Cannot observe the installer process");
  }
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
