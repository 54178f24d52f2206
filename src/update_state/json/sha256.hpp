#pragma once
// SHA-256 as 64 lowercase hex digits, in one call, fed piece by piece, or
// of a whole open file.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::update_state {

std::string sha256_hex(std::string_view bytes);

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

// For content too large to hold at once: feed it with update() in any
// pieces, then finish_hex() once; the result equals sha256_hex of the whole.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::string_view bytes);
  // The digest of everything fed so far; the hasher starts over afterwards.
  std::string finish_hex();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace velmora::update_state
