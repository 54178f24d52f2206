#pragma once
// The constants that differ between host systems: where the Node runtime lies
// in an installation, the executable's name and the platform id that trust
// records, catalogs and descriptors name.

#include <string_view>

namespace velmora::platform {

#if defined(_WIN32)
inline constexpr std::string_view kExecutableName = "zelko-agent.exe";
inline constexpr std::string_view kNodeFileName = "node.exe";
inline constexpr std::string_view kNodeRuntimePath = "resources/node/node.exe";
inline constexpr std::string_view kPlatformId = "windows-x64";
#else
inline constexpr std::string_view kExecutableName = "zelko-agent";
inline constexpr std::string_view kNodeFileName = "node";
inline constexpr std::string_view kNodeRuntimePath = "resources/node/node";
inline constexpr std::string_view kPlatformId = "linux-x64";
#endif

}  // namespace velmora::platform
