#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/files.hpp"
#include "platform/lock_file.hpp"
#include "platform/named_guard.hpp"
#include "platform/os_error.hpp"

namespace velmora::platform {
namespace {

// The bound names always had (an abstract socket's name), kept so that a
// name accepted once is accepted everywhere.
constexpr std::size_t kMaxNameLength = 107;

std::unexpected<NamedGuardFailure> failure(NamedGuardFailure::Kind kind, int code) {
  return std::unexpected(NamedGuardFailure{kind, os_error_text(code)});
}

// A folder only this user owns and only this user may enter: nobody else can
// place, hold or remove an entry in it, so no other user can take a name.
bool private_to_user(const UniqueFd& dir) {
  struct stat info {};
  return ::fstat(dir.get(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
         (info.st_mode & 07777) == 0700;
}

// Opens `name` in `at` as a folder, never through a link, and keeps it only
// when it is private to this user.
UniqueFd open_private_folder(int at, const char* name) {
  UniqueFd dir(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir || !private_to_user(dir)) return UniqueFd();
  return dir;
}

// The user's runtime folder when it is fit, else a folder of this user's
// own under /tmp, made on first use; an unfit one there (someone else's, a
// link, other modes) is refused rather than used.
std::expected<UniqueFd, int> guard_folder() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/')
    if (UniqueFd dir = open_private_folder(AT_FDCWD, runtime)) return dir;
  UniqueFd tmp(::open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!tmp) return std::unexpected(errno);
  const std::string own = "velmora-" + std::to_string(::geteuid());
  if (::mkdirat(tmp.get(), own.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno);
  if (UniqueFd dir = open_private_folder(tmp.get(), own.c_str())) return dir;
  return std::unexpected(EPERM);
}

}  // namespace

std::expected<NamedGuard, NamedGuardFailure> claim_named_guard(std::string_view name) {
  using Kind = NamedGuardFailure::Kind;
  if (name.empty() || name.size() > kMaxNameLength) return failure(Kind::unavailable, ENAMETOOLONG);
  auto folder = guard_folder();
  if (!folder) return failure(Kind::unavailable, folder.error());
  // In a private folder only this user can have left an entry that is not a
  // lock file (a socket of an older build, a link): it is stale, not a claim.
  if (auto existing = entry_info_at(*folder, name);
      existing && existing->kind != EntryKind::regular && existing->kind != EntryKind::directory)
    (void)unlink_file_at(*folder, name);
  auto lock = open_exclusive_lock_at(*folder, name);
  if (!lock) {
    const int code = lock.error().code;
    if (code == 0) return std::unexpected(NamedGuardFailure{Kind::unavailable, lock.error().message});
    return failure(code == EWOULDBLOCK ? Kind::held : Kind::unavailable, code);
  }
  return NamedGuard{std::move(*lock)};
}

}  // namespace velmora::platform
