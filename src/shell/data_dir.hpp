#pragma once
// Where the per-user data directory is, and the plain form of a path.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace velmora::shell {

// PELLOMAR_DATA_DIR when set and not empty (used unchanged); otherwise the
// per-user application data folder joined with "VelmoraAI". Touches no file.
Result<std::filesystem::path> resolve_persistent_data_dir();

// The persistent data directory after the optional move of the legacy
// profile folder beside it, created and canonicalised.
Result<std::filesystem::path> resolve_private_data_dir();

// A path without the extended-length prefix "\\?\" (drive and share forms);
// every other path comes back unchanged.
std::string strip_verbatim_prefix(std::string_view path);
std::filesystem::path strip_verbatim_prefix(const std::filesystem::path& path);

}  // namespace velmora::shell
