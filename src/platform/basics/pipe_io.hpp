#pragma once
// Reads and writes on pipe descriptors.

#include <cstddef>
#include <expected>
#include <span>
#include <string_view>
#include <utility>

#include "core/result.hpp"
#include "platform/basics/unique_fd.hpp"

namespace velmora::platform {

// A new pipe: {read end, write end}, both O_CLOEXEC.
Result<std::pair<UniqueFd, UniqueFd>> make_pipe();

// One read of at most buf.size() bytes. 0 means end of input; a broken pipe
// (EPIPE) also counts as end of input. EINTR is retried. The error is errno.
std::expected<std::size_t, int> read_some(const UniqueFd& fd, std::span<char> buf);

// Writes all bytes. A reader that has gone yields EPIPE as an error (errno);
// the process never receives SIGPIPE for it.
std::expected<void, int> write_all(const UniqueFd& fd, std::string_view bytes);

}  // namespace velmora::platform
