/*
 * Tests for planning and running a verified recovery copy. plan_trusted_copy is checked to pick,
 * for each inventory entry, the live file when it matches or a repair-tree copy when the live file
 * is absent, and to refuse changed or unexpected live files. Its CopyPlan carries one job per
 * entry in inventory order, with accepted cache paths kept apart. copy_tree_with_workers is fed
 * jobs built straight from a source tree and checked for whole-tree copies, refusal of a
 * destination that already holds something, splitting among at most four workers, earliest-chunk
 * error reporting, per-worker flushing, and rejection of fifos, path-less entries and linked
 * destinations. The hook-based tests set a process-wide observer before the call and clear it
 * afterwards, so they build only with VELMORA_TEST_HOOKS.
 */
#include "update_recovery/copy/copy_workers.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/error_text.hpp"
#include "platform/basics/test_hooks.hpp"
#include "update_recovery/recovery_fixtures.hpp"

namespace velmora::update_recovery {
namespace {

namespace fs = std::filesystem;
using testing::TreeFile;
using velmora::testing::error_text;
using velmora::testing::read_text;
using velmora::testing::TempDir;
using velmora::testing::write_text;

// The signed inventory that every planning case is checked against. Its order fixes the order of
// plan jobs and of each case's `from` column, and index 1 is the file the cases remove or damage.
const std::vector<TreeFile> kSigned = {
    {"app/server.js", "console.log(1)\n"},
    {"python/Lib/os.py", "import sys\n"},
    {"node/node", "ELF"},
};

// Collects job sources in plan order, so a single assertion compares the root chosen for every
// entry.
std::vector<fs::path> sources_of(const CopyPlan& plan) {
  std::vector<fs::path> sources;
  for (const CopyJob& job : plan.jobs) sources.push_back(job.source);
  return sources;
}

TEST(PlanTrustedCopy, ReadsIntactFilesFromTheLiveTreeAndTheRestFromTheRepairTree) {
  struct Case {
    const char* name;
    bool live_exists;
    std::vector<TreeFile> live;
    std::optional<std::vector<TreeFile>> repair;  // none: no repair root given
    std::string expected;                         // LIVE and REPAIR stand for the roots
    std::vector<const char*> from;                // "live" or "repair" per inventory entry
  };
  // Same length as kSigned[1] (both 11 bytes) but one letter differs, so the expected failure is a
  // hash mismatch rather than a size mismatch.
  const TreeFile damaged{"python/Lib/os.py", "import sYs\n"};
  // An empty `expected` means the plan must succeed. Failing cases leave `from` empty because the
  // loop stops before reading it.
  const Case cases[] = {
      {"intact live tree, repair root unused", true, kSigned, kSigned, "", {"live", "live", "live"}},
      {"intact live tree, no repair root", true, kSigned, std::nullopt, "", {"live", "live", "live"}},
      {"missing live file, repaired", true, {kSigned[0], kSigned[2]}, kSigned, "", {"live", "repair", "live"}},
      {"missing live file, no repair root",
       true,
       {kSigned[0], kSigned[2]},
       std::nullopt,
       "Trusted repair source unavailable: python/Lib/os.py",
       {}},
      {"missing live file, damaged repair copy",
       true,
       {kSigned[0], kSigned[2]},
       std::vector<TreeFile>{kSigned[0], damaged, kSigned[2]},
       "Update hash mismatch: REPAIR/python/Lib/os.py",
       {}},
      {"missing live file, absent from the repair root",
       true,
       {kSigned[0], kSigned[2]},
       std::vector<TreeFile>{kSigned[0]},
       "REPAIR/python/Lib/os.py: No such file or directory (os error 2)",
       {}},
      {"changed live file is not repaired",
       true,
       {kSigned[0], damaged, kSigned[2]},
       kSigned,
       "Update hash mismatch: LIVE/python/Lib/os.py",
       {}},
      {"unexpected live entry",
       true,
       {kSigned[0], kSigned[1], kSigned[2], {"app/extra", "x"}},
       kSigned,
       "Unexpected recovery inventory entry",
       {}},
      {"absent live root", false, {}, kSigned, "", {"repair", "repair", "repair"}},
      {"absent live root, no repair root",
       false,
       {},
       std::nullopt,
       "Trusted repair source unavailable: app/server.js",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path live = dir / "live";
    const fs::path repair = dir / "repair";
    // When live_exists is false, the live root is never created, and those cases also give no live
    // files.
    if (c.live_exists) fs::create_directory(live);
    testing::write_tree(live, c.live);
    if (c.repair) {
      fs::create_directory(repair);
      testing::write_tree(repair, *c.repair);
    }
    // The inventory is always kSigned. Only the repair root varies, and it is passed as nullopt
    // when the case has none.
    auto plan = plan_trusted_copy(live, testing::inventory_of(kSigned),
                                  c.repair ? std::optional<fs::path>(repair) : std::nullopt);
    std::string expected = c.expected;
    // Root paths change on every run, so the first LIVE or REPAIR token in the expected text is
    // replaced with the real root. One replacement per token is enough because each message names
    // at most one path.
    for (auto [token, root] : {std::pair{"LIVE", live}, std::pair{"REPAIR", repair}}) {
      if (auto at = expected.find(token); at != std::string::npos)
        expected.replace(at, std::string(token).size(), root.string());
    }
    EXPECT_EQ(error_text(plan), expected);
    // Failing plans end the case here. Only successful plans have `from` entries to compare.
    if (!plan) continue;
    std::vector<fs::path> wanted;
    // For "missing live file, repaired" this builds live/app/server.js, repair/python/Lib/os.py
    // and live/node/node.
    for (std::size_t i = 0; i < kSigned.size(); ++i)
      wanted.push_back((c.from[i] == std::string("live") ? live : repair) / kSigned[i].path);
    EXPECT_EQ(sources_of(*plan), wanted);
    // Each job also carries the inventory entry at the same index, whichever root it reads from.
    for (std::size_t i = 0; i < kSigned.size(); ++i) EXPECT_EQ(plan->jobs[i].entry, testing::entry_of(kSigned[i]));
  }
}

// A __pycache__ file that is not in the inventory is not refused as unexpected. The plan lists the
// folder and its file, relative and parent first, under `cache`, and the jobs stay one per
// inventory entry.
TEST(PlanTrustedCopy, KeepsTheAcceptedCachesOutOfTheJobs) {
  TempDir dir;
  const fs::path live = dir / "live";
  testing::write_tree(live, kSigned);
  testing::write_file(live / "python/Lib/__pycache__/os.cpython-312.pyc", "bytecode");
  auto plan = plan_trusted_copy(live, testing::inventory_of(kSigned), std::nullopt);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->cache,
            (std::vector<std::string>{"python/Lib/__pycache__", "python/Lib/__pycache__/os.cpython-312.pyc"}));
  EXPECT_EQ(plan->jobs.size(), kSigned.size());
}

// A tree of `count` small files named f00, f01, ... and its inventory.
std::vector<TreeFile> numbered_files(std::size_t count) {
  std::vector<TreeFile> files;
  for (std::size_t i = 0; i < count; ++i) {
    // Zero padding keeps name order equal to index order for counts up to 100, so f09 sorts before
    // f10.
    const std::string name = (i < 10 ? "f0" : "f") + std::to_string(i);
    // Files go round-robin into d0, d1 and d2; for example, f04 goes to d1.
    files.push_back({"d" + std::to_string(i % 3) + "/" + name, "content of " + name});
  }
  return files;
}

// Builds jobs directly, without plan_trusted_copy, so the copy tests control every source path and
// entry.
std::vector<CopyJob> jobs_from(const fs::path& source_root, const std::vector<TreeFile>& files) {
  std::vector<CopyJob> jobs;
  for (const TreeFile& file : files) jobs.push_back({source_root / file.path, testing::entry_of(file)});
  return jobs;
}

TEST(CopyTreeWithWorkers, CopiesAndVerifiesTheWholeTree) {
  // The counts fall below, at and above four jobs, plus larger trees. The destination's parent `a`
  // does not exist beforehand, yet the copy is expected to succeed.
  for (std::size_t count : {1u, 4u, 5u, 13u, 40u}) {
    SCOPED_TRACE(count);
    TempDir dir;
    const std::vector<TreeFile> files = numbered_files(count);
    testing::write_tree(dir / "source", files);
    EXPECT_EQ(error_text(copy_tree_with_workers(jobs_from(dir / "source", files), dir / "a" / "copy",
                                                testing::inventory_of(files))),
              "");
    for (const TreeFile& file : files) EXPECT_EQ(read_text(dir / "a" / "copy" / file.path), file.content);
  }
}

// Files spread over many more folders than a worker keeps open, each folder
// met again and again in turn: every file lands in its own folder, and the
// copy never needs more descriptors than the usual soft limit allows.
TEST(CopyTreeWithWorkers, CopiesFilesSpreadOverManyFoldersUnderTheUsualDescriptorLimit) {
  std::vector<TreeFile> files;
  // The moduli 30 and 7 share no factor, so the indices cycle through all 210 folder pairs every
  // 210 files. Each of the 210 folders is met five or six times across the 1,200 files, always
  // interleaved with the others.
  for (int i = 0; i < 1'200; ++i)
    files.push_back({"p" + std::to_string(i % 30) + "/m" + std::to_string(i % 7) + "/f" + std::to_string(i),
                     "content " + std::to_string(i)});
  TempDir dir;
  testing::write_tree(dir / "source", files);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  // Lowers the soft limit to 1,024, or to the hard limit if that is smaller. The hard limit stays
  // as it was, which lets the saved value be restored.
  lowered.rlim_cur = std::min<rlim_t>(1'024, saved.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  auto copied = copy_tree_with_workers(jobs_from(dir / "source", files), dir / "copy", testing::inventory_of(files));
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(error_text(copied), "");
  for (const TreeFile& file : files) EXPECT_EQ(read_text(dir / "copy" / file.path), file.content) << file.path;
}

TEST(CopyTreeWithWorkers, RefusesWhatTheDestinationHeldBefore) {
  const std::vector<TreeFile> files = numbered_files(6);
  struct Case {
    const char* name;
    TreeFile planted;
    std::string expected;
  };
  // The planted items are an extra file in a folder the jobs use (d0), a folder no job uses, and a
  // file at a job's own destination (files[4], d1/f04), which the test expects to fail as EEXIST.
  const Case cases[] = {
      {"an extra file", {"d0/left-over", "x"}, "Unexpected update inventory entry"},
      {"an extra folder", {"old/left-over", "x"}, "Unexpected update directory"},
      {"a file at a destination", {files[4].path, "old"}, "File exists (os error 17)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    testing::write_tree(dir / "source", files);
    testing::write_file(dir / "copy" / c.planted.path, c.planted.content);
    EXPECT_EQ(error_text(
                  copy_tree_with_workers(jobs_from(dir / "source", files), dir / "copy", testing::inventory_of(files))),
              c.expected);
    // The planted content must survive, so a refused copy neither overwrites nor removes what was
    // there.
    EXPECT_EQ(read_text(dir / "copy" / c.planted.path), c.planted.content);
  }
}

#if VELMORA_TEST_HOOKS
// Which worker thread created each destination file, by file name.
class CreationLog {
 public:
  // Workers call the observer concurrently, so each create_file event is recorded under the mutex.
  // A second event for the same name overwrites the first.
  CreationLog() {
    platform::test_hooks::set_observer([this](std::string_view point, std::string_view name) {
      if (point != "create_file") return;
      std::lock_guard lock(mutex_);
      thread_of_[std::string(name)] = std::this_thread::get_id();
    });
  }
  // Clearing the observer keeps later tests from calling into this destroyed object.
  ~CreationLog() { platform::test_hooks::clear_observer(); }

  // The files grouped by the thread that created them, each group in name order.
  std::set<std::vector<std::string>> groups() const {
    std::map<std::thread::id, std::vector<std::string>> by_thread;
    for (const auto& [name, thread] : thread_of_) by_thread[thread].push_back(name);
    std::set<std::vector<std::string>> result;
    for (auto& [thread, names] : by_thread) result.insert(names);
    return result;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::thread::id> thread_of_;
};

// The expected chunk size is the job count divided by four, rounded up. Five jobs give chunks of
// 2, 2 and 1, so only three workers run. Ten jobs give 3, 3, 3 and 1. Each group must be a
// contiguous run of names.
TEST(CopyTreeWithWorkers, GivesEachOfAtMostFourWorkersOneRunOfJobs) {
  struct Case {
    std::size_t jobs;
    std::set<std::vector<std::string>> groups;
  };
  const Case cases[] = {
      {1, {{"f00"}}},
      {4, {{"f00"}, {"f01"}, {"f02"}, {"f03"}}},
      {5, {{"f00", "f01"}, {"f02", "f03"}, {"f04"}}},
      {10, {{"f00", "f01", "f02"}, {"f03", "f04", "f05"}, {"f06", "f07", "f08"}, {"f09"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.jobs);
    TempDir dir;
    const std::vector<TreeFile> files = numbered_files(c.jobs);
    testing::write_tree(dir / "source", files);
    CreationLog log;
    // A failed copy would make the groups meaningless, so the test stops here in that case.
    ASSERT_TRUE(copy_tree_with_workers(jobs_from(dir / "source", files), dir / "copy", testing::inventory_of(files)));
    EXPECT_EQ(log.groups(), c.groups);
  }
}

// Damages files in several chunks and lets the first chunk fail last: the
// reported failure is always the first chunk's, and every worker finished
// its own chunk.
TEST(CopyTreeWithWorkers, ReportsTheEarliestChunksFailureWhateverTheTiming) {
  // The chunks are f00–f02, f03–f05, f06–f08 and f09–f11. Each damaged file is the second file of
  // its chunk, and the second chunk is left intact.
  const std::vector<TreeFile> files = numbered_files(12);  // chunks of 3
  // Forty runs alternate between a held-back first chunk and an undisturbed one, which exercises
  // both finishing orders.
  for (int run = 0; run < 40; ++run) {
    SCOPED_TRACE(run);
    TempDir dir;
    testing::write_tree(dir / "source", files);
    write_text(dir / "source" / files[1].path, "damaged");   // chunk 1
    write_text(dir / "source" / files[7].path, "damaged");   // chunk 3
    write_text(dir / "source" / files[10].path, "damaged");  // chunk 4
    platform::test_hooks::set_observer([&](std::string_view point, std::string_view name) {
      // The first chunk is held back on every second run, so that the later
      // chunks fail first.
      if (point == "create_file" && name == "f00" && run % 2 == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    });
    auto copied = copy_tree_with_workers(jobs_from(dir / "source", files), dir / "copy", testing::inventory_of(files));
    platform::test_hooks::clear_observer();
    // "content of f01" is 14 bytes and "damaged" is 7, so the reported failure names files[1] from
    // the first chunk.
    EXPECT_EQ(error_text(copied),
              "Update size mismatch: " + (dir / "source" / files[1].path).string() + " (expected 14 bytes, found 7)");
    // Workers do not stop each other: the intact jobs before each failure were copied.
    for (std::size_t i : {0u, 3u, 4u, 5u, 6u, 9u}) EXPECT_TRUE(fs::exists(dir / "copy" / files[i].path)) << i;
    // Each of these follows a failure within its own chunk, so a worker stops its chunk at that
    // chunk's first failure.
    for (std::size_t i : {2u, 8u, 11u}) EXPECT_FALSE(fs::exists(dir / "copy" / files[i].path)) << i;
  }
}

// Each worker's copies reach the disk before it ends: after its last new
// file, a worker flushes the file system it wrote to.
TEST(CopyTreeWithWorkers, EachWorkerFlushesWhatItWroteBeforeItEnds) {
  // Ten files split into chunks of 3, 3, 3 and 1, so four workers run. Three of them create three
  // files and then sync, and one creates a single file and then syncs.
  const std::vector<TreeFile> files = numbered_files(10);
  TempDir dir;
  testing::write_tree(dir / "source", files);
  std::mutex mutex;
  std::map<std::thread::id, std::vector<std::string>> steps;
  platform::test_hooks::set_observer([&](std::string_view point, std::string_view) {
    if (point != "create_file" && point != "sync_file_system") return;
    std::lock_guard lock(mutex);
    // Steps are keyed by thread, so each worker's own sequence stays in the order it happened.
    steps[std::this_thread::get_id()].emplace_back(point);
  });
  auto copied = copy_tree_with_workers(jobs_from(dir / "source", files), dir / "copy", testing::inventory_of(files));
  platform::test_hooks::clear_observer();
  ASSERT_EQ(error_text(copied), "");
  std::vector<std::vector<std::string>> runs;
  // The order among threads is irrelevant, because each run is checked on its own.
  for (const auto& [thread, run] : steps) runs.push_back(run);
  const std::vector<std::string> three = {"create_file", "create_file", "create_file", "sync_file_system"};
  const std::vector<std::string> one = {"create_file", "sync_file_system"};
  EXPECT_EQ(runs.size(), 4u);
  for (const auto& run : runs) EXPECT_TRUE(run == three || run == one) << ::testing::PrintToString(run);
}

TEST(CopyTreeWithWorkers, ReportsAWorkerThatEndedAbnormally) {
  const std::vector<TreeFile> files = numbered_files(8);
  TempDir dir;
  testing::write_tree(dir / "source", files);
  // With eight files in chunks of two, the fault injected at f03 is in the second chunk, and the
  // damaged f07 is in the fourth. The test expects the worker fault to be reported, not f07's size
  // mismatch.
  write_text(dir / "source" / files[7].path, "damaged");
  platform::test_hooks::set_observer([](std::string_view point, std::string_view name) {
    if (point == "create_file" && name == "f03") throw std::runtime_error("fault injected");
  });
  auto copied = copy_tree_with_workers(jobs_from(dir / "source", files), dir / "copy", testing::inventory_of(files));
  platform::test_hooks::clear_observer();
  EXPECT_EQ(error_text(copied), "Recovery copy worker panicked");
}
#endif

TEST(CopyTreeWithWorkers, AFifoAmongTheSourcesFailsAtOnce) {
  const std::vector<TreeFile> files = numbered_files(6);
  TempDir dir;
  testing::write_tree(dir / "source", files);
  // The source becomes a fifo with no writer, so opening or reading it could block.
  // finishes_within bounds the whole call to ten seconds.
  fs::remove(dir / "source" / files[2].path);
  ASSERT_EQ(::mkfifo((dir / "source" / files[2].path).c_str(), 0600), 0);
  // Starting from ok() gives `copied` a value even if the lambda never assigns it.
  Result<void> copied = ok();
  ASSERT_TRUE(testing::finishes_within(std::chrono::seconds(10), [&] {
    copied = copy_tree_with_workers(jobs_from(dir / "source", files), dir / "copy", testing::inventory_of(files));
  }));
  EXPECT_EQ(error_text(copied), "Recovery source is not a regular file");
}

TEST(CopyTreeWithWorkers, NeedsTextPathsAndNoLinkedDestination) {
  const std::vector<TreeFile> files = numbered_files(2);
  TempDir dir;
  testing::write_tree(dir / "source", files);
  std::vector<CopyJob> jobs = jobs_from(dir / "source", files);
  // An entry without its path member must make the whole copy fail, naming the missing member.
  jobs[1].entry = update_state::testing::without_member(jobs[1].entry, "path");
  EXPECT_EQ(error_text(copy_tree_with_workers(jobs, dir / "copy", testing::inventory_of(files))),
            "Missing string: path");

  fs::create_directory(dir / "elsewhere");
  // `linked` is a symlink to `elsewhere`. The copy must refuse a destination under it and name the
  // link, and the following check confirms that nothing was written through it.
  fs::create_directory_symlink(dir / "elsewhere", dir / "linked");
  EXPECT_EQ(error_text(copy_tree_with_workers(jobs_from(dir / "source", files), dir / "linked" / "copy",
                                              testing::inventory_of(files))),
            "Reparse update path: " + (dir / "linked").string());
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

}  // namespace
}  // namespace velmora::update_recovery
