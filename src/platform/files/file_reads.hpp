#pragma once
// Opening files below a held directory, for verifiers that walk a tree once
// and then read many of its files, possibly on several threads.

#include <filesystem>

#include "platform/files/files.hpp"

namespace velmora::platform {

// Opens the regular file at `relative` below the held directory `root` for
// reading: no symbolic link is followed, no step leaves `root` or crosses
// onto another mount, and anything but a regular file fails without
// blocking (the open is non-blocking, the kind checked on the handle).
OsResult<UniqueFd> open_regular_file_beneath(const UniqueFd& root, const std::filesystem::path& relative);

}  // namespace velmora::platform
