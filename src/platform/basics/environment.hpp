#pragma once
// The process's own environment and identity.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace velmora::platform {

// The value of an environment variable, or none when it is not set.
std::optional<std::string> env_var(std::string_view name);

// Every "NAME=value" entry of this process's environment, in its order.
std::vector<std::string> environment_entries();

// The id of this process.
long current_process_id();

// The path of the running executable as the system reports it.
Result<std::filesystem::path> current_executable_path();

}  // namespace velmora::platform
