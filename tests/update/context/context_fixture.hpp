#pragma once
// Shared helpers of the context tests: a valid trust record for this host and
// the exact text of a lock that someone else holds.

#include <cerrno>
#include <filesystem>
#include <string>

#include "platform/basics/host.hpp"
#include "platform/basics/os_error.hpp"
#include "update/trust/trust.hpp"

namespace velmora::update::testing {

inline Trust valid_trust() {
  return Trust{"velmora-test-1",
               "MCowBQYDK2VwAyEAqVNxYRdiRizyGgF36j+6PepOeTNWcY+yKUD1iQvmS1A=",
               "test",
               std::string(platform::kPlatformId),
               "https://updates.example/desktop/",
               false};
}

inline const std::string kBootstrapHash(64, 'a');

inline std::string held_elsewhere(const std::filesystem::path& lock_path) {
  return "Update ownership unavailable: " + lock_path.string() + ": " + platform::os_error_text(EWOULDBLOCK);
}

}  // namespace velmora::update::testing
