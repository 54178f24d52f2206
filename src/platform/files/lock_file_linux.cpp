#include "platform/files/lock_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/basics/test_hooks.hpp"
#include "platform/files/owners.hpp"

namespace velmora::platform {
namespace {

std::unexpected<OsError> os_failure(int code) { return std::unexpected(OsError{code, {}}); }

}  // namespace

OsResult<UniqueFd> open_exclusive_lock_at(const UniqueFd& dir, std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return os_failure(EINVAL);
  const std::string file_name(name);
  // A FIFO, device or directory at the name is refused before it is opened
  // for reading and writing; the check after the open catches a swap.
  if (auto existing = entry_info_at(dir, name)) {
    if (auto regular = require_regular_kind(existing->kind); !regular) return std::unexpected(regular.error());
  } else if (existing.error().code != ENOENT) {
    return std::unexpected(existing.error());
  }
  if (auto own = refuse_other_users_entry_at(dir, name); !own) return std::unexpected(own.error());
  if (const int injected = VELMORA_FILE_FAULT(create)) return os_failure(injected);
  const int fd =
      ::openat(dir.get(), file_name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) return os_failure(errno);
  UniqueFd file(fd);
  auto opened = entry_info(file);
  if (!opened) return std::unexpected(opened.error());
  if (auto regular = require_regular_kind(opened->kind); !regular) return std::unexpected(regular.error());
  // A second name (a hard link) makes it someone's other file as well, which
  // the lock must neither hold nor change.
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return os_failure(errno);
  if (info.st_nlink > 1)
    return std::unexpected(
        OsError{0, "a file with " + std::to_string(info.st_nlink) + " names (hard links), not a lock file of its own"});
  if (auto own = keep_lock_file_private(file); !own) return std::unexpected(own.error());
  if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) return os_failure(errno);
  return file;
}

}  // namespace velmora::platform
