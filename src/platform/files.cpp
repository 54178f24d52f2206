// The part of the file layer that touches no file.

#include "platform/files.hpp"

#include "platform/utf8_lossy.hpp"

namespace velmora::platform {

std::string display_path(const std::filesystem::path& path) { return platform::utf8_lossy(path.native()); }

}  // namespace velmora::platform
