/*
 * Runs indexed checks on a pool made up of the calling thread and any extra threads that could be
 * started. All workers take slots from one shared atomic counter over an order sorted by
 * descending weight. Failures are kept per index, and an atomic minimum records the lowest failing
 * index. That error is reported once every thread has been joined.
 */
#include "update_state/inventory/parallel_checks.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmora::update_state {

Result<void> check_in_parallel(std::size_t count, std::size_t max_threads,
                               const std::function<std::uint64_t(std::size_t index)>& weight,
                               const std::function<Result<void>(std::size_t index, std::span<char> buffer)>& check) {
  if (count == 0) return ok();
  std::vector<std::size_t> order(count);
  for (std::size_t i = 0; i < count; ++i) order[i] = i;
  std::vector<std::uint64_t> weights(count);
  for (std::size_t i = 0; i < count; ++i) weights[i] = weight(i);
  // Heaviest first; because the sort is stable, ties keep index order, which is why equal weights
  // run in index order.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return weights[a] > weights[b]; });

  std::vector<std::optional<std::string>> errors(count);
  std::atomic<std::size_t> next{0};
  // count means that no failure has been seen yet.
  std::atomic<std::size_t> first_failure{count};

  auto work = [&] {
    std::unique_ptr<char[]> buffer;
    try {
      buffer = std::make_unique_for_overwrite<char[]>(kCheckBlock);
    } catch (const std::exception&) {
      // Nothing claimed yet: the remaining indices are left to the other
      // threads or to the calling thread.
      return;
    }
    const std::span<char> block(buffer.get(), kCheckBlock);
    for (std::size_t slot; (slot = next.fetch_add(1)) < order.size();) {
      const std::size_t index = order[slot];
      // Only indices above a known failure are skipped; lower ones still run, since they could
      // fail and become the answer.
      if (index > first_failure.load()) continue;
      Result<void> result = ok();
      try {
        result = check(index, block);
      } catch (const std::exception& e) {
        result = fail(e.what());
      }
      if (!result) {
        errors[index] = std::move(result).error();
        std::size_t current = first_failure.load();
        // The value only ever moves downward, so concurrent failures leave the smallest failing
        // index; compare_exchange_weak reloads current when it fails.
        while (index < current && !first_failure.compare_exchange_weak(current, index)) {
        }
      }
    }
  };

  // hardware_concurrency may report 0, and the max turns that into 1.
  const std::size_t hardware = std::max(1u, std::thread::hardware_concurrency());
  // Example: 16 cores, max_threads 8 and count 3 give 3 workers, meaning two new threads plus the
  // caller.
  const std::size_t threads_wanted = std::min({hardware, std::max<std::size_t>(1, max_threads), count});
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < threads_wanted; ++i) {
    try {
      threads.emplace_back(work);
    } catch (const std::exception&) {
      break;  // fewer threads: the calling thread still does the rest
    }
  }
  work();
  for (std::thread& thread : threads) thread.join();

  const std::size_t failed = first_failure.load();
  // errors[failed] was set by the thread that lowered first_failure, and the joins above make that
  // write visible here.
  if (failed < count) return fail(*errors[failed]);
  // An index that no thread could take (every buffer allocation failed).
  if (next.load() < order.size()) return fail("Out of memory");
  return ok();
}

Result<void> check_in_parallel(std::size_t count, std::size_t max_threads,
                               const std::function<Result<void>(std::size_t index, std::span<char> buffer)>& check) {
  return check_in_parallel(
      count, max_threads, [](std::size_t) { return std::uint64_t{1}; }, check);
}

}  // namespace velmora::update_state
