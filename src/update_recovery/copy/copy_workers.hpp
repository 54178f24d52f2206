#pragma once
// Copies of signed trees: a plan that finds, for every file of an inventory,
// a source whose bytes are the signed ones (the live tree, or else a trusted
// repair tree), and the copy of that plan by up to four worker threads into
// a destination folder that must end up holding exactly the inventory.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/json/value.hpp"
#include "core/result.hpp"

namespace velmora::update_recovery {

using base::JsonList;
using base::JsonObject;
using base::JsonValue;

// At most this many worker threads copy one tree.
inline constexpr std::size_t kMaxCopyWorkers = 4;

struct CopyJob {
  std::filesystem::path source;  // the file to read
  JsonValue entry;               // its FileEntry; "path" also names the destination
};

struct CopyPlan {
  std::vector<CopyJob> jobs;       // in inventory order
  std::vector<std::string> cache;  // cache entries accepted in the live tree (not copied)
};

// Plans the copy of the inventory `files` (at most 20,000 entries). The live
// tree, when it exists, is walked: an intact signed file is read from it, a
// changed one or an unexpected entry ends the plan with the walk's text. A
// file missing from the live tree is read from `repair_root` after checking
// it there, or ends the plan with "Trusted repair source unavailable: {path}".
Result<CopyPlan> plan_trusted_copy(const std::filesystem::path& live_root, const JsonValue& files,
                                   const std::optional<std::filesystem::path>& repair_root);

// Copies the jobs of one worker in order; the first failure ends it. The
// copies reach the disk together, before it succeeds.
Result<void> copy_worker(std::span<const CopyJob> chunk, const std::filesystem::path& destination_root);

// A started worker and the place its result is left in.
struct CopyWorker {
  std::thread thread;
  Result<void> result = ok();
};

// Joins every worker in start order and gives their results in that order.
// A worker whose body failed abnormally has the result "Recovery copy worker
// panicked".
std::vector<Result<void>> collect_copy_worker_results(std::vector<std::unique_ptr<CopyWorker>>& workers);

// Copies the jobs into `destination_root` (created when missing; no
// destination file may exist) on up to four workers, each taking one
// consecutive chunk of max(1, ceil(n / 4)) jobs. All workers finish whatever
// happens; the failure of the earliest chunk is the result, whatever the
// timing. Then the destination must hold exactly `files`.
Result<void> copy_tree_with_workers(std::span<const CopyJob> jobs, const std::filesystem::path& destination_root,
                                    const JsonValue& files);

}  // namespace velmora::update_recovery
