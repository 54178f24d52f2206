#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "base/json/reader.hpp"
#include "fixtures/temp_dir.hpp"
#include "update_state/files/limits.hpp"
#include "update_state/files/state_writer.hpp"

namespace velmora::update_state {
namespace {

namespace fs = std::filesystem;
using velmora::testing::read_text;
using velmora::testing::TempDir;

// Two documents of different sizes, so that a torn or mixed write could not
// pass for either of them.
std::string document(const char* phase, std::size_t padding) {
  return std::string(R"({"phase":")") + phase + R"(","padding":")" + std::string(padding, phase[0]) + R"("})";
}

TEST(StateWriterCrashSafety, AKilledWriterLeavesTheOldOrTheNewDocument) {
  TempDir dir;
  const fs::path target = dir / "updates" / "journal.json";
  const std::string first = document("prepared", 300'000);
  const std::string second = document("committed", 120'000);
  const auto first_value = base::parse_strict_json(first, kStateFileLimit);
  const auto second_value = base::parse_strict_json(second, kStateFileLimit);
  ASSERT_TRUE(first_value && second_value);
  ASSERT_TRUE(write_state_file(target, first));

  std::random_device seed_source;
  const unsigned seed = seed_source();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay_us(0, 20'000);

  for (int round = 0; round < 40; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (unsigned i = 0;; ++i) (void)write_state_file(target, i % 2 ? first : second);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));

    const std::string now = read_text(target);
    ASSERT_TRUE(now == first || now == second)
        << "round " << round << ": the target holds " << now.size() << " bytes of neither document";
    auto parsed = base::parse_strict_json(now, kStateFileLimit);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_TRUE(*parsed == *first_value || *parsed == *second_value);
  }
}

}  // namespace
}  // namespace velmora::update_state
