#include "update_state/files/file_digest.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <span>
#include <string_view>

#include "base/encoding/sha256.hpp"
#include "platform/basics/os_error.hpp"
#include "platform/basics/pipe_io.hpp"
#include "platform/files/files.hpp"

namespace velmora::update_state {

Result<StreamDigest> sha256_of_stream(const platform::UniqueFd& file, std::uint64_t max_bytes) {
  // Large blocks keep the read calls out of the way of the hashing, which
  // runs at well over 1 GB/s; the block is not zeroed, only read into.
  constexpr std::size_t kBlock = 1 << 20;
  const std::unique_ptr<char[]> block(new char[kBlock]);
  base::Sha256 hasher;
  StreamDigest digest;
  while (digest.size < max_bytes) {
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, max_bytes - digest.size));
    auto count = platform::read_some(file, std::span<char>(block.get(), wanted));
    if (!count) return fail(platform::os_error_text(count.error()));
    if (*count == 0) break;
    digest.size += *count;
    hasher.update(std::string_view(block.get(), *count));
  }
  digest.sha256 = hasher.finish_hex();
  return digest;
}

Result<std::string> sha256_hex_of(const platform::UniqueFd& file) {
  StreamDigest digest = TRY(sha256_of_stream(file, std::numeric_limits<std::uint64_t>::max()));
  return std::move(digest.sha256);
}

Result<std::string> sha256_hex_of_file(const std::filesystem::path& path) {
  auto file = platform::open_regular_file(path);
  if (!file) return fail(file.error().text());
  return sha256_hex_of(*file);
}

}  // namespace velmora::update_state
