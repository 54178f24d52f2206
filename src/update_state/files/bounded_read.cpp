#include "update_state/files/bounded_read.hpp"

#include <limits>

#include "base/json/reader.hpp"
#include "platform/files/files.hpp"
#include "update_state/files/limits.hpp"
#include "update_state/files/path_parts.hpp"
#include "update_state/files/reparse.hpp"

namespace velmora::update_state {

namespace {

std::string too_large_text(const std::filesystem::path& path) { return "File limit: " + platform::display_path(path); }

// The file at `path` opened for a bounded read: links on the path refused,
// anything but a regular file refused without blocking, and a file already
// longer than `limit` refused before anything is read.
Result<platform::UniqueFd> open_bounded(const std::filesystem::path& path, std::uint64_t limit) {
  TRY(reject_reparse_path(path));
  auto file = platform::open_regular_file(path);
  if (!file) return fail(file_error_text(path, file.error()));
  if (auto info = platform::entry_info(*file); info && info->size > limit) return fail(too_large_text(path));
  return std::move(*file);
}

// One byte past the limit tells a file that grew since from one that fits.
std::uint64_t past(std::uint64_t limit) {
  return limit == std::numeric_limits<std::uint64_t>::max() ? limit : limit + 1;
}

}  // namespace

Result<std::string> read_bounded_file(const std::filesystem::path& path, std::uint64_t limit) {
  const platform::UniqueFd file = TRY(open_bounded(path, limit));
  auto bytes = platform::read_at_most(file, past(limit));
  if (!bytes) return fail(bytes.error().text());
  if (bytes->size() > limit) return fail(too_large_text(path));
  return std::move(*bytes);
}

Result<StreamDigest> hash_bounded_file(const std::filesystem::path& path, std::uint64_t limit) {
  const platform::UniqueFd file = TRY(open_bounded(path, limit));
  StreamDigest digest = TRY(sha256_of_stream(file, past(limit)));
  if (digest.size > limit) return fail(too_large_text(path));
  return digest;
}

Result<base::JsonValue> read_json_file(const std::filesystem::path& path) {
  const std::string bytes = TRY(read_bounded_file(path, kStateFileLimit));
  return base::parse_strict_json(bytes, kStateFileLimit);
}

}  // namespace velmora::update_state
