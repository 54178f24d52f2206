#pragma once
// Reading an open file once, in 64 KiB blocks, while hashing it: the copy
// and the seal both prove a file's bytes this way and never hold it whole.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "platform/basics/unique_fd.hpp"

namespace velmora::update_recovery {

// Opens the regular file at `path` for a hashing read, never through a link
// and never waiting (a FIFO or device is refused at once): a link met gives
// `reparse_text`, a folder or other non-file `not_file_text`, anything else
// the system's text.
Result<platform::UniqueFd> open_file_to_hash(const std::filesystem::path& path, std::string_view reparse_text,
                                             std::string_view not_file_text);

struct HashedRead {
  std::uint64_t total = 0;  // bytes read
  std::string digest;       // their SHA-256, lowercase hex
};

// Reads `file` to its end, handing every block to `each` (when given) after
// hashing it. More than `size` bytes fail with `grew_text`; a failure of
// `each` ends the read with its text.
Result<HashedRead> read_hashed(const platform::UniqueFd& file, std::uint64_t size, std::string_view grew_text,
                               const std::function<Result<void>(std::string_view block)>& each = {});

// The same through the caller's `buffer` (a thread that reads many files
// keeps one); each read asks for at most its size.
Result<HashedRead> read_hashed(const platform::UniqueFd& file, std::uint64_t size, std::string_view grew_text,
                               std::span<char> buffer,
                               const std::function<Result<void>(std::string_view block)>& each = {});

}  // namespace velmora::update_recovery
