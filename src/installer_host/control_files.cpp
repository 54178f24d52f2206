#include "installer_host/control_files.hpp"

#include <optional>

#include "base/text/utf8.hpp"
#include "installer_host/error_file.hpp"
#include "platform/files/whole_file.hpp"

namespace velmora::installer_host {

namespace {

// Far above the longest command, so that a command followed by a little
// more text is still read (and refused as no command).
constexpr std::size_t kCommandReadLimit = 4096;

}  // namespace

std::string read_command_text(const std::filesystem::path& control_dir) {
  std::optional<std::string> bytes = platform::read_small_file(control_dir / kCommandFile, kCommandReadLimit);
  if (!bytes || !base::is_valid_utf8(*bytes)) return {};
  return std::move(*bytes);
}

Result<void> write_control_file(const std::filesystem::path& control_dir, std::string_view name,
                                std::string_view bytes) {
  return platform::write_whole_file(control_dir / name, bytes);
}

void write_utf16_text_file(const std::filesystem::path& control_dir, std::string_view name, std::string_view text) {
  (void)write_error_file(control_dir / name, text);
}

}  // namespace velmora::installer_host
