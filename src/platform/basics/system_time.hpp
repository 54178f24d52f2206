#pragma once
#include <cstdint>
#include <optional>

namespace velmora::platform {

// Nanoseconds from 1970-01-01 00:00 UTC to the precise system time, or
// nothing when the clock stands before 1970.
std::optional<std::uint64_t> unix_time_nanos();

}  // namespace velmora::platform
