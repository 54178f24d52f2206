#pragma once
// The constants that differ between host systems: where the Node runtime
// (and on Linux the job keeper) lies in an installation, the executable's
// name and the platform id that trust records, catalogs and descriptors
// name.

#include <string_view>

namespace velmora::platform {

#if defined(_WIN32)
inline constexpr std::string_view kExecutableName = "zelko-agent.exe";
inline constexpr std::string_view kNodeFileName = "node.exe";
inline constexpr std::string_view kNodeRuntimePath = "resources/node/node.exe";
// Jobs are job objects there: no keeper program.
inline constexpr std::string_view kPlatformId = "windows-x64";
#else
inline constexpr std::string_view kExecutableName = "zelko-agent";
inline constexpr std::string_view kNodeFileName = "node";
inline constexpr std::string_view kNodeRuntimePath = "resources/node/node";
// The small program each job's keeper runs, below the installation folder.
// It lies among the release's resources so that every copy, update, backup
// and restore of a release carries it with the rest, verified by the same
// inventory, and the executable a release requires always has its keeper.
// The build defines the path (cmake/Velmora.cmake), where it also places the
// program and tells the scripts that lay out an installation.
#if !defined(VELMORA_JOB_KEEPER_PATH)
#error "VELMORA_JOB_KEEPER_PATH comes from the build: link platform_basics"
#endif
inline constexpr std::string_view kJobKeeperPath = VELMORA_JOB_KEEPER_PATH;
inline constexpr std::string_view kPlatformId = "linux-x64";
#endif

}  // namespace velmora::platform
