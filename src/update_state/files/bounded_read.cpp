#include "update_state/files/bounded_read.hpp"

#include <limits>

#include "platform/files.hpp"
#include "update_state/files/path_parts.hpp"
#include "update_state/files/reparse.hpp"
#include "update_state/json/limits.hpp"
#include "update_state/json/reader.hpp"

namespace velmora::update_state {

Result<std::string> read_bounded_file(const std::filesystem::path& path, std::uint64_t limit) {
  TRY(reject_reparse_path(path));
  auto file = platform::open_regular_file(path);
  if (!file) return fail(file_error_text(path, file.error()));
  const std::string too_large = "File limit: " + platform::display_path(path);
  if (auto info = platform::entry_info(*file); info && info->size > limit) return fail(too_large);
  // One byte past the limit tells a file that grew since from one that fits.
  const std::uint64_t wanted = limit == std::numeric_limits<std::uint64_t>::max() ? limit : limit + 1;
  auto bytes = platform::read_at_most(*file, wanted);
  if (!bytes) return fail(bytes.error().text());
  if (bytes->size() > limit) return fail(too_large);
  return std::move(*bytes);
}

Result<JsonValue> read_json_file(const std::filesystem::path& path) {
  const std::string bytes = TRY(read_bounded_file(path, kStateFileLimit));
  return parse_strict_json(bytes, kStateFileLimit);
}

}  // namespace velmora::update_state
