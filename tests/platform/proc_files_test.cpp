// Reading and taking apart the kernel's process files.

#include "platform/processes/proc_files_linux.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace velmora::platform {
namespace {

// Indexes count as in the stat line, from 1: the pid is 1, the command name 2 and the state 3.
// Asking for 2 gives nullopt because the name is not returned as a field.
TEST(ProcStatField, CountsFieldsAfterTheLastParenthesisOfTheCommandName) {
  const std::string plain = "42 (sleep) S 7 42 42 0 -1";
  // Here the first ')' comes after 'a' and does not end the name. Counting from the last ')', "R"
  // is field 3 and "2" is field 6.
  const std::string odd_name = "42 (a) b) (c  d) R 9 1 2";
  const struct {
    std::string_view stat;
    int index;
    // nullopt stands for an index with no field. That covers an index past the end, one at the
    // command name, a line without ')' and an empty line.
    std::optional<std::string_view> field;
  } cases[] = {
      {plain, 3, "S"},
      {plain, 4, "7"},
      {plain, 8, "-1"},
      {plain, 9, std::nullopt},  // past the last field
      {plain, 2, std::nullopt},  // the command name is not a field here
      {odd_name, 3, "R"},
      {odd_name, 6, "2"},
      {"42 (x) S  \t 7\n", 4, "7"},
      {"42 sleep S 7", 3, std::nullopt},  // no closing parenthesis
      {"", 3, std::nullopt},
  };
  // The "\t 7\n" case shows that runs of spaces, a tab and the trailing newline all count as field
  // separators.
  for (const auto& c : cases) EXPECT_EQ(proc_stat_field(c.stat, c.index), c.field) << c.stat << " #" << c.index;
}

// Only plain digits convert. A sign, a leading space or trailing letters refuse the whole text.
// Twenty digits one above UINT64_MAX give nullopt instead of wrapping around.
TEST(DecimalNumber, TakesDigitsOnly) {
  const struct {
    std::string_view text;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"0", 0},
      {"1734123456", 1734123456},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"12abc", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decimal_number(c.text), c.value) << c.text;
}

// The process's own stat line holds its parent as field 4, so that field must equal getppid().
TEST(ReadProcFile, ReadsALiveProcessAndNothingOfAMissingOneOrPastTheLimit) {
  const auto own = read_proc_file(proc_stat_path(::getpid()));
  ASSERT_TRUE(own);
  EXPECT_EQ(proc_stat_field(*own, 4), std::to_string(::getppid()));
  // A limit of 8 bytes is shorter than the stat line, so the read gives nothing instead of a cut
  // text.
  EXPECT_EQ(read_proc_file(proc_stat_path(::getpid()), 8), std::nullopt);

  // Above the highest pid_max: no process ever has this id.
  EXPECT_EQ(read_proc_file(proc_stat_path(2147483647)), std::nullopt);
  // A path that never existed fails the same way as a process that is gone.
  EXPECT_EQ(read_proc_file("/proc/no-such-entry"), std::nullopt);
}

}  // namespace
}  // namespace velmora::platform
