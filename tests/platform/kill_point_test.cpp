// Kill points: a process started with the kill-point variable dies by
// SIGKILL exactly at the named reach of a point, and at no other.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/basics/environment.hpp"
#include "platform/basics/test_hooks.hpp"
#include "platform/files/files.hpp"
#include "platform/processes/process.hpp"

namespace velmora::platform {
namespace {

using test_hooks::KillPoint;

// The cases pin the parser's rules: a missing count means the first reach, and a detail keeps any
// '@' and '#' before the last '#'. The parser returns nothing for an empty point, an empty detail
// or count, a count below one, a count with trailing characters, or a count too large to hold.
TEST(KillPoint, ParsesPointDetailAndOccurrence) {
  struct Case {
    const char* text;
    std::optional<KillPoint> expected;
  } cases[] = {
      {"transaction.committed", KillPoint{"transaction.committed", "", 1}},
      {"rename@committed.json", KillPoint{"rename", "committed.json", 1}},
      {"rename@committed.json#2", KillPoint{"rename", "committed.json", 2}},
      {"unlink#12", KillPoint{"unlink", "", 12}},
      // A detail may itself hold '@' and '#'; the count is after the last '#'.
      {"write@a@b#c#3", KillPoint{"write", "a@b#c", 3}},
      {"", std::nullopt},
      {"@detail", std::nullopt},
      {"rename@", std::nullopt},
      {"rename#", std::nullopt},
      {"rename#0", std::nullopt},
      {"rename#-1", std::nullopt},
      {"rename#2x", std::nullopt},
      {"rename#99999999999999999999", std::nullopt},
  };
  // ASSERT_EQ on has_value stops the case before `expected` is dereferenced when only one side has
  // a value.
  for (const Case& c : cases) {
    auto parsed = test_hooks::parse_kill_point(c.text);
    ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << c.text;
    if (!parsed) continue;
    EXPECT_EQ(parsed->point, c.expected->point) << c.text;
    EXPECT_EQ(parsed->detail, c.expected->detail) << c.text;
    EXPECT_EQ(parsed->occurrence, c.expected->occurrence) << c.text;
  }
}

struct ProbeRun {
  ExitStatus status;
  std::string out, err;
};

// The child gets this process's environment with any kill-point entry removed, plus one only when
// `variable` is given, so an inherited kill point never changes a case. On any failure the failure
// is recorded and a default ProbeRun is returned.
ProbeRun run_probe(std::optional<std::string> variable, const std::vector<std::string>& reaches) {
  std::vector<std::string> env;
  for (auto& entry : environment_entries())
    if (!entry.starts_with(std::string(test_hooks::kKillPointVariable) + "=")) env.push_back(entry);
  if (variable) env.push_back(std::string(test_hooks::kKillPointVariable) + "=" + *variable);
  auto spawned = spawn_in_job(SpawnRequest{KILL_POINT_PROBE, reaches, "", env});
  if (!spawned) {
    ADD_FAILURE() << spawned.error().text;
    return {};
  }
  spawned->pipes.stdin_write.reset();
  // Both streams are read to the end before waiting, each capped at 1 << 16 = 65536 bytes, far
  // more than the probe's few short lines.
  auto out = read_at_most(spawned->pipes.stdout_read, 1 << 16);
  auto err = read_at_most(spawned->pipes.stderr_read, 1 << 16);
  auto status = spawned->child.wait();
  if (!out || !err || !status) {
    ADD_FAILURE() << "probe not read";
    return {};
  }
  return {*status, *out, *err};
}

// Three reaches of "rename", with details b, a and b, separate a count of the point from a count
// of one detail. "rename#2" dies at index 2, the second rename of any detail. "rename@b#2" dies at
// index 3, the second rename of b.
TEST(KillPoint, ProcessDiesAtTheNamedReachOnly) {
  const std::vector<std::string> reaches = {"create_file@a", "rename@b", "rename@a", "rename@b", "unlink@b"};
  struct Case {
    const char* name;
    std::optional<std::string> variable;
    int killed_at;  // index into `reaches`, -1 when the probe must run through
    const char* error;
  } cases[] = {
      {"first reach of a point", "rename", 1, "test hook: SIGKILL at rename b\n"},
      {"second reach of a point", "rename#2", 2, "test hook: SIGKILL at rename a\n"},
      {"point with a detail", "rename@a", 2, "test hook: SIGKILL at rename a\n"},
      {"count of one detail only", "rename@b#2", 3, "test hook: SIGKILL at rename b\n"},
      {"last reach", "unlink", 4, "test hook: SIGKILL at unlink b\n"},
      {"point never reached", "remove_directory", -1, ""},
      {"detail never reached", "unlink@a", -1, ""},
      {"count never reached", "rename#4", -1, ""},
      {"no variable", std::nullopt, -1, ""},
      {"empty variable", "", -1, ""},
      {"variable not understood", "rename#0", -1, "test hook: VELMORA_KILL_AT not understood: rename#0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProbeRun run = run_probe(c.variable, reaches);
    std::string expected_out;
    const int last = c.killed_at < 0 ? static_cast<int>(reaches.size()) - 1 : c.killed_at;
    for (int i = 0; i <= last; ++i) expected_out += "reaching " + reaches[static_cast<std::size_t>(i)] + "\n";
    if (c.killed_at < 0) {
      expected_out += "end\n";
      EXPECT_EQ(run.status.code, std::optional<int>(0));
    } else {
      // A process ended by a signal has no exit code; signal 9 is SIGKILL.
      EXPECT_FALSE(run.status.code.has_value());
      EXPECT_EQ(run.status.signal, 9);
    }
    EXPECT_EQ(run.out, expected_out);
    EXPECT_EQ(run.err, c.error);
  }
}

}  // namespace
}  // namespace velmora::platform
