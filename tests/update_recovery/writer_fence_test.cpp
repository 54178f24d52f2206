#include "update_recovery/files/writer_fence.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <optional>
#include <string>

#include "base/json/reader.hpp"
#include "fixtures/error_text.hpp"
#include "platform/processes/process_lookup.hpp"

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

// The identity a helper records for the running process `pid`.
update_state::InstallerWriter identity_of(pid_t pid) {
  auto observed = observe_installer_writer(static_cast<std::uint32_t>(pid));
  EXPECT_TRUE(observed) << observed.error();
  return observed ? observed->identity : update_state::InstallerWriter{};
}

// `writer` with its start moved by `ticks` or put on another boot.
update_state::InstallerWriter with_start(update_state::InstallerWriter writer, std::int64_t ticks,
                                         const std::string& boot_id) {
  const std::size_t at = writer.start.find('@');
  const std::uint64_t recorded = std::stoull(writer.start.substr(0, at));
  writer.start = writer_start_text({recorded + static_cast<std::uint64_t>(ticks), boot_id});
  return writer;
}

std::string boot_id_of(const update_state::InstallerWriter& writer) {
  return writer.start.substr(writer.start.find('@') + 1);
}

TEST(PreviousWriterGone, TellsARunningWriterFromAnEndedOrReplacedOne) {
  const pid_t child = start_sleeper();
  ASSERT_GT(child, 0);
  const update_state::InstallerWriter running = identity_of(child);
  const update_state::InstallerWriter own = identity_of(::getpid());
  ASSERT_NE(running.created, 0u);
  ASSERT_FALSE(running.start.empty());
  const std::string boot = boot_id_of(running);
  update_state::InstallerWriter older_release = running;  // as records kept it before the start
  older_release.start.clear();

  struct Case {
    const char* name;
    update_state::InstallerWriter writer;
    bool gone;
  };
  const Case cases[] = {
      {"the running writer", running, false},
      {"this process", own, false},
      {"its id reused by a process started later", with_start(running, 1, boot), true},
      {"its id reused on another boot", with_start(running, 0, "00000000-0000-4000-8000-000000000000"), true},
      {"an older release's record of it", older_release, false},
      {"an older release's record of another process", {older_release.pid, older_release.created + 1, ""}, true},
      {"no process has the id", {0x7fffffffu, 1, running.start}, true},
      {"an id no process can have", {0xffffffffu, 1, running.start}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto gone = previous_writer_gone(c.writer);
    ASSERT_TRUE(gone) << gone.error();
    EXPECT_EQ(*gone, c.gone);
  }

  // Ended but not yet reaped: the process object still exists, yet the writer is gone.
  ::kill(child, SIGKILL);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  auto zombie = previous_writer_gone(running);
  ASSERT_TRUE(zombie) << zombie.error();
  EXPECT_TRUE(*zombie);

  // Reaped: nothing has the id any more.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  auto reaped = previous_writer_gone(running);
  ASSERT_TRUE(reaped) << reaped.error();
  EXPECT_TRUE(*reaped);
}

// The boot time the creation times are counted from, as a step of the wall
// clock moves the kernel's, for one scope.
class SteppedClock {
 public:
  explicit SteppedClock(std::uint64_t boot_time) : boot_(boot_time) { platform::test_clock::set_boot_time(boot_); }
  ~SteppedClock() { platform::test_clock::set_boot_time(std::nullopt); }
  void step(std::int64_t seconds) {
    boot_ += static_cast<std::uint64_t>(seconds);
    platform::test_clock::set_boot_time(boot_);
  }

 private:
  std::uint64_t boot_;
};

TEST(PreviousWriterGone, AStepOfTheWallClockDoesNotMakeARunningWriterLookGone) {
  // Time synchronisation after boot steps the wall clock, and with it the
  // boot time the kernel reports. A helper run after the step must still see
  // the setup program that wrote the transaction, or it would roll the
  // transaction back under it; and that setup program is still the same
  // writer, which may roll back its own transaction.
  const pid_t child = start_sleeper();
  ASSERT_GT(child, 0);
  SteppedClock clock(1'765'000'000);
  const update_state::InstallerWriter recorded = identity_of(child);
  for (const std::int64_t step : {3600, -7200, 1}) {
    SCOPED_TRACE(step);
    clock.step(step);
    const update_state::InstallerWriter seen = identity_of(child);
    ASSERT_NE(seen.created, recorded.created) << "the step must move the creation time";
    auto gone = previous_writer_gone(recorded);
    ASSERT_TRUE(gone) << gone.error();
    EXPECT_FALSE(*gone) << "a running setup program must fence a rollback";
    EXPECT_TRUE(same_writer(recorded, seen));
  }
  ::kill(child, SIGKILL);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  auto gone = previous_writer_gone(recorded);
  ASSERT_TRUE(gone) << gone.error();
  EXPECT_TRUE(*gone);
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
  auto parsed = base::parse_strict_json(recorded, 1 << 10);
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
