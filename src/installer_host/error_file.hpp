#pragma once
// The installer helper's error files, read by the setup program: UTF-16LE
// text with a byte-order mark.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace velmora::installer_host {

inline constexpr std::string_view kErrorFileName = "error.txt";

// `text` (bytes that are not UTF-8 become U+FFFD) as UTF-16LE after the
// byte-order mark FF FE.
std::string utf16le_with_bom(std::string_view text);

// Puts utf16le_with_bom(text) at `file` as a new file (whole_file.hpp);
// fails with the system's text.
Result<void> write_error_file(const std::filesystem::path& file, std::string_view text);

}  // namespace velmora::installer_host
