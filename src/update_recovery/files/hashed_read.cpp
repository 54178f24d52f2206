/*
 * Opens a regular file for hashing and streams it through SHA-256 block by block, handing each
 * block to an optional callback. The two read_hashed overloads differ only in who owns the buffer.
 */
#include "update_recovery/files/hashed_read.hpp"

#include <span>
#include <vector>

#include "base/encoding/sha256.hpp"
#include "platform/basics/pipe_io.hpp"
#include "platform/files/files.hpp"
#include "update_recovery/files/identity.hpp"

namespace velmora::update_recovery {

Result<platform::UniqueFd> open_file_to_hash(const std::filesystem::path& path, std::string_view reparse_text,
                                             std::string_view not_file_text) {
  auto file = platform::open_regular_file(path);
  if (file) return std::move(*file);
  const platform::OsError& error = file.error();
  // A link is tested before a wrong file type, so a link to a folder gives reparse_text.
  if (error.link_met()) return fail(std::string(reparse_text));
  if (error.not_regular_file()) return fail(std::string(not_file_text));
  return fail(io_error_text(error));
}

Result<HashedRead> read_hashed(const platform::UniqueFd& file, std::uint64_t size, std::string_view grew_text,
                               const std::function<Result<void>(std::string_view block)>& each) {
  std::vector<char> buffer(65'536);
  return read_hashed(file, size, grew_text, std::span<char>(buffer), each);
}

Result<HashedRead> read_hashed(const platform::UniqueFd& file, std::uint64_t size, std::string_view grew_text,
                               std::span<char> buffer,
                               const std::function<Result<void>(std::string_view block)>& each) {
  base::Sha256 hasher;
  HashedRead read;
  while (true) {
    auto count = platform::read_some(file, buffer);
    if (!count) return fail(io_error_text(platform::OsError{count.error(), {}}));
    // A read of zero bytes marks the end of the file.
    if (*count == 0) break;
    read.total += *count;
    // The total is checked after each block. With size 100, a file of exactly 100 bytes passes; at
    // 101 bytes the read fails before the block that crossed the limit is hashed or handed to
    // `each`.
    if (read.total > size) return fail(std::string(grew_text));
    const std::string_view block(buffer.data(), *count);
    hasher.update(block);
    // A callback failure ends the read, and no digest is produced.
    if (each) TRY(each(block));
  }
  read.digest = hasher.finish_hex();
  return read;
}

}  // namespace velmora::update_recovery
