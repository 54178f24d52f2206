#pragma once
// Which inventory paths may be used: the rules hold on every host, because
// the same signed material is applied to Windows installations, where
// reserved device names, trailing dots and colons change what a path means.

#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace velmora::update_state {

// The components of a safe update path ("a/b/c.txt") as a relative path, or
// "Unsafe update path" (empty, not NFC, control or forbidden character) or
// "Unsafe Windows update path" (bad component).
Result<std::filesystem::path> safe_update_path(std::string_view text);

}  // namespace velmora::update_state
