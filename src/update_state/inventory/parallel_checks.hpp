#pragma once
// Checking many files on several threads while answering as one thread
// would: when several checks fail, the failure reported is that of the
// lowest index, whatever order the threads happened to run in.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "core/result.hpp"

namespace velmora::update_state {

// Each worker thread reads through one buffer of this size.
inline constexpr std::size_t kCheckBlock = 1 << 16;

// Runs `check(index, buffer)` for every index below `count` on up to
// `max_threads` threads (the calling thread is one of them), the indices
// with the largest `weight` first so that one big file does not start last
// and run alone. Indices above a known failure are skipped: they cannot
// change the answer. A check that throws fails with the exception's text.
Result<void> check_in_parallel(std::size_t count, std::size_t max_threads,
                               const std::function<std::uint64_t(std::size_t index)>& weight,
                               const std::function<Result<void>(std::size_t index, std::span<char> buffer)>& check);

// The same for checks of equal weight, taken in index order.
Result<void> check_in_parallel(std::size_t count, std::size_t max_threads,
                               const std::function<Result<void>(std::size_t index, std::span<char> buffer)>& check);

}  // namespace velmora::update_state
