// The part of the file layer that touches no file.

#include "platform/files/files.hpp"

#include "base/text/utf8.hpp"

namespace velmora::platform {

std::string display_path(const std::filesystem::path& path) { return base::utf8_lossy(path.native()); }

}  // namespace velmora::platform
