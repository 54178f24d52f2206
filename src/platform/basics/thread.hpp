#pragma once
// A thread with a stack of a given size, run to its end.

#include <cstddef>
#include <functional>

#include "core/result.hpp"

namespace velmora::platform {

// Starts `body` on a new thread whose stack has `stack_bytes` bytes, and
// waits for it to end. Fails with the system's text when the thread cannot
// be started.
Result<void> run_thread_with_stack(std::size_t stack_bytes, std::function<void()> body);

}  // namespace velmora::platform
