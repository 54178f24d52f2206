/*
 * Reads the descriptor limits and, unless the soft limit already equals the hard one, sets the
 * soft limit to the hard limit.
 */
#include "platform/processes/resource_limits.hpp"

#include <sys/resource.h>

#include <cerrno>

namespace velmora::platform {

OsResult<void> raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(OsError{errno, {}});
  if (limit.rlim_cur == limit.rlim_max) return {};
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(OsError{errno, {}});
  return {};
}

}  // namespace velmora::platform
