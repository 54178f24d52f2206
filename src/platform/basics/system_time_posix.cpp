/*
 * Reads the real-time clock as one nanosecond count since 1970.
 */
#include "platform/basics/system_time.hpp"

#include <time.h>

namespace velmora::platform {

std::optional<std::uint64_t> unix_time_nanos() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec < 0) return std::nullopt;
  // Example: 2 s and 5 ns give 2000000005.
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

}  // namespace velmora::platform
