#include "platform/files/file_replace.hpp"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>

#include "platform/basics/environment.hpp"

namespace velmora::platform {
namespace {

// Tells apart the temporary files of one process's writes, also from
// several threads at once.
std::atomic<std::uint64_t> temporary_count{0};

std::string temporary_name(std::string_view name) {
  return "." + std::string(name) + "." + std::to_string(current_process_id()) + "-" +
         std::to_string(temporary_count.fetch_add(1)) + ".tmp";
}

}  // namespace

OsResult<void> replace_file_at(const UniqueFd& dir, std::string_view name, std::string_view bytes) {
  if (auto existing = entry_info_at(dir, name)) {
    if (auto regular = require_regular_kind(existing->kind); !regular) return regular;
  } else if (!existing.error().not_found()) {
    return std::unexpected(existing.error());
  }
  std::string temporary = temporary_name(name);
  auto file = create_new_file_at(dir, temporary);
  // A leftover of a killed writer of this process id may hold the name.
  for (int attempt = 0; !file && file.error().already_exists() && attempt < 16; ++attempt) {
    temporary = temporary_name(name);
    file = create_new_file_at(dir, temporary);
  }
  if (!file) return std::unexpected(file.error());
  auto discard = [&](OsError error) -> OsResult<void> {
    file->reset();
    (void)unlink_file_at(dir, temporary);
    return std::unexpected(std::move(error));
  };
  if (auto written = write_file_bytes(*file, bytes); !written) return discard(written.error());
  file->reset();
  if (auto moved = rename_at(dir, temporary, dir, name, RenameMode::replace); !moved) return discard(moved.error());
  return {};
}

}  // namespace velmora::platform
