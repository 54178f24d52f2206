#pragma once
// The files the helper and the setup program exchange in the control
// folder. The setup program writes only `command`; the helper writes the
// others whole (a new file renamed over the name, so the setup program finds
// either no file or all of it, and no write lands in a file that has another
// name; never through a link) and never removes any of them.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace velmora::installer_host {

inline constexpr std::string_view kCommandFile = "command";
inline constexpr std::string_view kReadyFile = "ready.ok";
inline constexpr std::string_view kCopyingFile = "copying.ok";
inline constexpr std::string_view kFinalizeFile = "finalize.ok";
inline constexpr std::string_view kReleasedFile = "released.ok";
inline constexpr std::string_view kRollbackErrorFile = "rollback-error.txt";

// What each acknowledgement holds.
inline constexpr std::string_view kReadyText = "ready";
inline constexpr std::string_view kCopyingText = "durable";
inline constexpr std::string_view kFinalizeText = "committed";
inline constexpr std::string_view kReleasedText = "released";

// The commands, compared byte for byte without trimming.
inline constexpr std::string_view kCopyingCommand = "copying";
inline constexpr std::string_view kFinalizeCommand = "finalize";
inline constexpr std::string_view kReleaseCommand = "release";
inline constexpr std::string_view kCancelCommand = "terminal-cancel";

// The text of `command`: empty when the file is missing, unreadable, no
// regular file, longer than any command could be, or not UTF-8.
std::string read_command_text(const std::filesystem::path& control_dir);

// Writes an acknowledgement; fails with the system's text.
Result<void> write_control_file(const std::filesystem::path& control_dir, std::string_view name,
                                std::string_view bytes);

// error.txt and rollback-error.txt: the text as UTF-16LE after FF FE. A
// failure is not reported; the setup program simply finds no file.
void write_utf16_text_file(const std::filesystem::path& control_dir, std::string_view name, std::string_view text);

}  // namespace velmora::installer_host
