#pragma once
// Small files exchanged with another program through a shared folder: each
// written whole with create-or-truncate and one write of all bytes, with no
// temporary file and no flush to disk.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace velmora::platform {

// Fails with the system's text ("Permission denied (os error 13)"). A
// symbolic link in the file's place is never written through (it fails as
// "Too many levels of symbolic links"), and anything else that is not a
// regular file fails without blocking and without being written to.
Result<void> write_whole_file(const std::filesystem::path& path, std::string_view bytes);

// The file's bytes, or none when it is missing, unreadable, not a regular
// file or longer than `limit` bytes. The open never blocks, so a FIFO or a
// device in the file's place (also behind a link) is refused, not waited on
// or read without end.
std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t limit);

}  // namespace velmora::platform
