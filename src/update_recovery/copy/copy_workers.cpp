#include "update_recovery/copy/copy_workers.hpp"

#include <exception>
#include <memory>
#include <set>
#include <system_error>

#include "base/json/accessors.hpp"
#include "platform/files/files.hpp"
#include "platform/files/resolved_path.hpp"
#include "update_recovery/copy/copy_folders.hpp"
#include "update_recovery/copy/verified_copy.hpp"
#include "update_recovery/files/tree_walks.hpp"
#include "update_state/files/path_parts.hpp"
#include "update_state/files/reparse.hpp"
#include "update_state/inventory/inventory.hpp"
#include "update_state/inventory/parallel_checks.hpp"
#include "update_state/inventory/path_safety.hpp"
#include "update_state/inventory/tree.hpp"

namespace velmora::update_recovery {
namespace {

// Threads that hash the repair files a plan reads; the trees lie on one
// local disk, where more readers than this only add contention.
constexpr std::size_t kPlanThreads = 8;

}  // namespace

Result<CopyPlan> plan_trusted_copy(const std::filesystem::path& live_root, const JsonValue& files,
                                   const std::optional<std::filesystem::path>& repair_root) {
  const auto entries = TRY(update_state::validate_file_inventory(files, update_state::kMaxApplicationFiles));
  TRY(update_state::reject_reparse_path(live_root));
  const SignedMap signed_files = signed_map_of(entries);
  CopyPlan plan;
  std::set<std::string> seen;
  std::set<std::string> verified;
  if (platform::path_exists(live_root))
    TRY(walk_recovery_tree(live_root, live_root, signed_files, seen, verified, plan.cache));

  // Each entry's source, decided in inventory order; the files taken from
  // the repair tree are checked on several threads, and the text is that of
  // the first entry in inventory order that has no trusted source.
  std::vector<std::filesystem::path> sources(entries.size());
  std::optional<platform::UniqueFd> held_repair;
  // A repair folder that is a link, or cannot be opened, has each of its
  // files checked by its path instead, for the text that names what is wrong.
  if (repair_root && update_state::reject_reparse_path(*repair_root)) {
    if (auto opened = platform::open_directory(*repair_root)) held_repair = std::move(*opened);
  }
  const Result<void> checked = update_state::check_in_parallel(
      entries.size(), kPlanThreads,
      [&](std::size_t i) {
        return base::require_u64_field(entries[i], "size", update_state::kMaxUpdateFileSize, true).value_or(0);
      },
      [&](std::size_t i, std::span<char> buffer) -> Result<void> {
        const std::string_view path = TRY(base::require_string_field(entries[i], "path"));
        const std::filesystem::path rel = TRY(update_state::safe_update_path(path));
        if (verified.contains(std::string(path))) {
          sources[i] = live_root / rel;
          return ok();
        }
        if (!repair_root) return fail("Trusted repair source unavailable: " + std::string(path));
        sources[i] = *repair_root / rel;
        if (held_repair)
          return update_state::verify_update_file_beneath(*held_repair, *repair_root, rel, entries[i], buffer);
        return update_state::verify_update_file(sources[i], entries[i]);
      });
  if (!checked) return fail(checked.error());
  plan.jobs.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) plan.jobs.push_back(CopyJob{std::move(sources[i]), entries[i]});
  return plan;
}

Result<void> copy_worker(std::span<const CopyJob> chunk, const std::filesystem::path& destination_root) {
  // The folders of consecutive jobs are checked and pinned once, and the
  // chunk reaches the disk in one flush of each file system written to.
  CopyFolders folders(CopyFlush::with_run);
  std::vector<char> buffer(update_state::kCheckBlock);
  for (const CopyJob& job : chunk) {
    const std::string_view path = TRY(base::require_string_field(job.entry, "path"));
    const std::filesystem::path rel = TRY(update_state::safe_update_path(path));
    TRY(copy_verified_file_in(folders, job.source, destination_root / rel, job.entry, buffer));
  }
  return folders.flush_written();
}

std::vector<Result<void>> collect_copy_worker_results(std::vector<std::unique_ptr<CopyWorker>>& workers) {
  // Every worker is joined before any result is looked at.
  for (auto& worker : workers) {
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

  const std::size_t chunk_size = std::max<std::size_t>(1, (jobs.size() + kMaxCopyWorkers - 1) / kMaxCopyWorkers);
  std::vector<std::unique_ptr<CopyWorker>> workers;
  for (std::size_t start = 0; start < jobs.size(); start += chunk_size) {
    const std::span<const CopyJob> chunk = jobs.subspan(start, std::min(chunk_size, jobs.size() - start));
    auto worker = std::make_unique<CopyWorker>();
    CopyWorker* slot = worker.get();
    try {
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

  for (Result<void>& result : collect_copy_worker_results(workers)) {
    if (!result) return result;
  }
  return update_state::verify_inventory_tree(destination_root, files);
}

}  // namespace velmora::update_recovery
