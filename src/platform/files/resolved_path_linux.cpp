/*
 * Answers questions about paths by asking the kernel with links followed: stat for the existence
 * checks, an O_PATH open for the final name, and the standard filesystem library for the working
 * directory and directory creation, each error kept as errno with an empty text.
 */
#include "platform/files/resolved_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace velmora::platform {

bool path_exists(const std::filesystem::path& path) {
  // An empty path counts as absent without a system call.
  if (path.empty()) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool directory_exists(const std::filesystem::path& path) {
  if (path.empty()) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

OsResult<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
  if (path.empty()) return std::unexpected(OsError{ENOENT, {}});
  // O_PATH opens any kind of entry without reading it, so a FIFO or device
  // at the path is named, never opened for I/O.
  const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return std::unexpected(OsError{errno, {}});
  // Held so that the descriptor closes on every return, after path_of has read it.
  const UniqueFd held(fd);
  return path_of(held);
}

OsResult<std::filesystem::path> current_directory() {
  std::error_code error;
  std::filesystem::path current = std::filesystem::current_path(error);
  if (error) return std::unexpected(OsError{error.value(), {}});
  return current;
}

OsResult<void> create_directories_following(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) return std::unexpected(OsError{error.value(), {}});
  return {};
}

}  // namespace velmora::platform
