/*
 * Makes new close-on-exec descriptors from held ones, by fcntl duplication or by reopening a
 * directory through itself.
 */
#include "platform/files/duplicate_fd.hpp"

#include <fcntl.h>

#include <cerrno>

namespace velmora::platform {

OsResult<UniqueFd> duplicate_fd(const UniqueFd& fd) {
  const int copy = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(OsError{errno, {}});
  return UniqueFd(copy);
}

OsResult<UniqueFd> reopen_directory(const UniqueFd& dir) {
  // Opening "." relative to the handle works even when the handle was opened with O_PATH.
  const int fd = ::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(OsError{errno, {}});
  return UniqueFd(fd);
}

}  // namespace velmora::platform
