/*
 * Plans and runs a parallel copy of a signed file inventory. plan_trusted_copy validates the
 * inventory and walks the live root to learn which listed files are verified there. Each file's
 * source becomes the live root if verified, and otherwise the repair root after
 * verify_update_file. copy_tree_with_workers cuts the jobs into at most kMaxCopyWorkers contiguous
 * chunks, each run by copy_worker on its own thread. It joins every thread, returns the first
 * failing chunk's result, and finally verifies the whole destination tree against the inventory.
 */
#include "update_recovery/copy_workers.hpp"

#include <exception>
#include <memory>
#include <set>
#include <system_error>

#include "platform/files.hpp"
#include "platform/resolved_path.hpp"
#include "update_recovery/tree_walks.hpp"
#include "update_recovery/verified_copy.hpp"
#include "update_state/files/path_parts.hpp"
#include "update_state/files/reparse.hpp"
#include "update_state/inventory/inventory.hpp"
#include "update_state/inventory/path_safety.hpp"
#include "update_state/inventory/tree.hpp"
#include "update_state/json/accessors.hpp"

namespace velmora::update_recovery {

Result<CopyPlan> plan_trusted_copy(const std::filesystem::path& live_root, const JsonValue& files,
                                   const std::optional<std::filesystem::path>& repair_root) {
  // The inventory is validated against kMaxApplicationFiles before anything on disk is looked at.
  const auto entries = TRY(update_state::validate_file_inventory(files, update_state::kMaxApplicationFiles));
  TRY(update_state::reject_reparse_path(live_root));
  const SignedMap signed_files = signed_map_of(entries);
  CopyPlan plan;
  std::set<std::string> seen;
  std::set<std::string> verified;
  // An absent live root is no error: nothing counts as verified, so every file must then come from
  // the repair root.
  if (platform::path_exists(live_root))
    TRY(walk_recovery_tree(live_root, live_root, signed_files, seen, verified, plan.cache));

  plan.jobs.reserve(entries.size());
  for (const JsonValue& entry : entries) {
    const std::string_view path = TRY(update_state::require_string_field(entry, "path"));
    const std::filesystem::path rel = TRY(update_state::safe_update_path(path));
    std::filesystem::path source;
    // The verified set is keyed by the inventory path text, exactly as written in the entry.
    if (verified.contains(std::string(path))) {
      source = live_root / rel;
    } else if (!repair_root) {
      // The first unverified path in inventory order fails the whole plan when there is no repair
      // root.
      return fail("Trusted repair source unavailable: " + std::string(path));
    } else {
      source = *repair_root / rel;
      // Repair sources are checked at planning time, and copy_verified_file checks them again
      // while copying.
      TRY(update_state::verify_update_file(source, entry));
    }
    plan.jobs.push_back(CopyJob{std::move(source), entry});
  }
  return plan;
}

// Stops at the first failure in its chunk; the chunk's later jobs are not copied.
Result<void> copy_worker(std::span<const CopyJob> chunk, const std::filesystem::path& destination_root) {
  for (const CopyJob& job : chunk) {
    const std::string_view path = TRY(update_state::require_string_field(job.entry, "path"));
    // The destination is rebuilt through safe_update_path, so each copy lands below
    // destination_root.
    const std::filesystem::path rel = TRY(update_state::safe_update_path(path));
    TRY(copy_verified_file(job.source, destination_root / rel, job.entry));
  }
  return ok();
}

// Results come back in worker order, which is chunk order and so inventory order.
std::vector<Result<void>> collect_copy_worker_results(std::vector<std::unique_ptr<CopyWorker>>& workers) {
  // Every worker is joined before any result is looked at.
  for (auto& worker : workers) {
    // A worker whose thread never started has no joinable thread and keeps its preset result.
    if (worker->thread.joinable()) worker->thread.join();
  }
  std::vector<Result<void>> results;
  results.reserve(workers.size());
  for (auto& worker : workers) results.push_back(std::move(worker->result));
  return results;
}

Result<void> copy_tree_with_workers(std::span<const CopyJob> jobs, const std::filesystem::path& destination_root,
                                    const JsonValue& files) {
  TRY(update_state::reject_reparse_path(destination_root));
  if (auto made = platform::open_or_create_directories(destination_root); !made)
    return fail(update_state::file_error_text(destination_root, made.error()));

  // Rounds up so the chunk count never exceeds kMaxCopyWorkers. For example, 10 jobs with a limit
  // of 4 give chunks of 3, 3, 3 and 1. Zero jobs start no thread, and only the tree check runs.
  const std::size_t chunk_size = std::max<std::size_t>(1, (jobs.size() + kMaxCopyWorkers - 1) / kMaxCopyWorkers);
  std::vector<std::unique_ptr<CopyWorker>> workers;
  for (std::size_t start = 0; start < jobs.size(); start += chunk_size) {
    const std::span<const CopyJob> chunk = jobs.subspan(start, std::min(chunk_size, jobs.size() - start));
    auto worker = std::make_unique<CopyWorker>();
    // The raw pointer stays valid after the unique_ptr moves into `workers`, because the
    // CopyWorker itself does not move.
    CopyWorker* slot = worker.get();
    try {
      // `destination_root` is captured by reference, and `chunk` is a view into `jobs`. Both
      // outlive the thread only because every worker is joined before this function returns.
      worker->thread = std::thread([slot, chunk, &destination_root] {
        // Nothing may escape a thread; a failure that is no result is reported as such.
        try {
          slot->result = copy_worker(chunk, destination_root);
        } catch (...) {
          slot->result = fail("Recovery copy worker panicked");
        }
      });
    } catch (const std::system_error& error) {
      // This chunk cannot be copied, so the copy fails at it; the later
      // chunks are not started and the earlier ones finish.
      worker->result = fail(std::string("Recovery copy worker could not start: ") + error.what());
      workers.push_back(std::move(worker));
      break;
    }
    workers.push_back(std::move(worker));
  }

  // Every thread has been joined by now, so returning early leaves none running.
  for (Result<void>& result : collect_copy_worker_results(workers)) {
    if (!result) return result;
  }
  // The per-file checks are followed by a check of the whole tree against the inventory.
  return update_state::verify_inventory_tree(destination_root, files);
}

}  // namespace velmora::update_recovery
