#pragma once
// Small files exchanged with another program through a shared folder: each
// written whole as a new file renamed over the name (file_replace.hpp), so
// the reader never finds half a file and no write lands in a file that has
// another name; no flush to disk.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace velmora::platform {

// Fails with the system's text ("Permission denied (os error 13)"). A
// symbolic link in the file's place is never written through (it fails as
// "Too many levels of symbolic links"), anything else that is not a regular
// file fails without blocking and without being written to, and a hard link
// in its place is replaced, the file it shares keeping its bytes.
Result<void> write_whole_file(const std::filesystem::path& path, std::string_view bytes);

// The file's bytes, or none when it is missing, unreadable, not a regular
// file or longer than `limit` bytes. The open never blocks, so a FIFO or a
// device in the file's place (also behind a link) is refused, not waited on
// or read without end.
std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t limit);

}  // namespace velmora::platform
