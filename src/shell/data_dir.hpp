#pragma once
// Where the per-user data directory is.

#include <filesystem>

#include "core/result.hpp"

namespace velmora::shell {

// PELLOMAR_DATA_DIR when set and not empty (used unchanged); otherwise the
// per-user application data folder joined with "VelmoraAI". Touches no file.
Result<std::filesystem::path> resolve_persistent_data_dir();

// The persistent data directory after the optional move of the legacy
// profile folder beside it, created and canonicalised.
Result<std::filesystem::path> resolve_private_data_dir();

}  // namespace velmora::shell
