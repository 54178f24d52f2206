/*
 * Reads /proc text and picks values out of it. read_proc_file loads a whole file up to a size
 * limit, and proc_stat_path names a process's stat file. proc_stat_field walks the fields of a
 * stat line after the last ')', and decimal_number turns one field into an unsigned integer.
 */
#include "platform/processes/proc_files_linux.hpp"

#include <charconv>
#include <string>

#include "platform/files/files.hpp"

namespace velmora::platform {

std::optional<std::string> read_proc_file(const std::filesystem::path& path, std::size_t limit) {
  auto file = open_regular_file(path);
  if (!file) return std::nullopt;
  // One byte more than allowed tells a file that is too long from one that
  // just fits.
  auto bytes = read_at_most(*file, static_cast<std::uint64_t>(limit) + 1);
  // A failed read and a file over the limit both give nothing; with limit 4, up to 5 bytes are
  // read and a 5-byte result is refused.
  if (!bytes || bytes->size() > limit) return std::nullopt;
  return std::move(*bytes);
}

std::filesystem::path proc_stat_path(long pid) { return "/proc/" + std::to_string(pid) + "/stat"; }

std::optional<std::string_view> proc_stat_field(std::string_view stat, int index) {
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos || index < 3) return std::nullopt;
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  std::string_view rest = stat.substr(close + 1);
  // Each pass skips leading whitespace and takes one field. For "12 (a b) S 1" the rest is " S 1":
  // field 3 is "S", field 4 is "1", and field 5 finds only the end, so it gives nothing.
  for (int field = 3;; ++field) {
    const std::size_t start = rest.find_first_not_of(kSpace);
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    // The last field has no whitespace after it, so find_first_of gives npos; the min clamps that
    // to the rest's size.
    const std::size_t end = std::min(rest.find_first_of(kSpace), rest.size());
    if (field == index) return rest.substr(0, end);
    rest.remove_prefix(end);
  }
}

std::optional<std::uint64_t> decimal_number(std::string_view text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // A value past 64 bits fails with result_out_of_range, and a trailing non-digit as in "12x"
  // leaves stop short of end; both give nothing.
  if (text.empty() || error != std::errc{} || stop != end) return std::nullopt;
  return value;
}

}  // namespace velmora::platform
