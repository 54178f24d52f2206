#pragma once
// SHA-256 of a whole open file, streamed so a file of any size is never held whole.

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/result.hpp"
#include "platform/basics/unique_fd.hpp"

namespace velmora::update_state {

// The digest of everything read from `file` to its end, streamed through
// one 1 MiB block, so a file of any size is never held whole; the system's
// text when a read fails.
Result<std::string> sha256_hex_of(const platform::UniqueFd& file);

struct StreamDigest {
  std::uint64_t size = 0;  // the bytes read
  std::string sha256;      // their digest, lowercase hex
};

// The same, reading no more than `max_bytes` (the reads stop there), with
// the count of bytes read: a caller that passes its limit plus one tells a
// file over the limit from one that fits without ever reading the rest.
Result<StreamDigest> sha256_of_stream(const platform::UniqueFd& file, std::uint64_t max_bytes);

// The same for the regular file at `path` (the running executable: tens of
// megabytes, hashed before the first window exists).
Result<std::string> sha256_hex_of_file(const std::filesystem::path& path);

}  // namespace velmora::update_state
