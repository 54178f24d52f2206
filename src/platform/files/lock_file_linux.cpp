#include "platform/files/lock_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "platform/basics/test_hooks.hpp"
#include "platform/files/file_users.hpp"
#include "platform/files/owners.hpp"

namespace velmora::platform {
namespace {

std::unexpected<OsError> os_failure(int code) { return std::unexpected(OsError{code, {}}); }
std::unexpected<OsError> refused(std::string text) { return std::unexpected(OsError{0, std::move(text)}); }

// How often a claim starts over because the name moved on between the open
// and the lock (a start of ours put a fresh file there meanwhile).
constexpr int kAttempts = 8;

// The file that takes the place of a lock file others could open.
constexpr std::string_view kFreshSuffix = ".new";

struct OpenedLockFile {
  UniqueFd fd;
  struct stat info {};
};

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether `name` in `dir` still is the file that was opened.
bool still_named(const UniqueFd& dir, const std::string& name, const struct stat& opened) {
  struct stat now {};
  return ::fstatat(dir.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(now, opened);
}

// Opens `name` in `dir` for locking, creating it private when absent, and
// keeps it only when it is a regular file of this user with no other name:
// a second name (a hard link) makes it someone's other file as well, which
// the lock must neither hold nor change.
OsResult<OpenedLockFile> open_lock_file(const UniqueFd& dir, const std::string& name) {
  // A FIFO, device or directory at the name is refused before it is opened
  // for reading and writing; the check after the open catches a swap.
  if (auto existing = entry_info_at(dir, name)) {
    if (auto regular = require_regular_kind(existing->kind); !regular) return std::unexpected(regular.error());
  } else if (existing.error().code != ENOENT) {
    return std::unexpected(existing.error());
  }
  if (auto own = refuse_other_users_entry_at(dir, name); !own) return std::unexpected(own.error());
  if (const int injected = VELMORA_FILE_FAULT(create)) return os_failure(injected);
  OpenedLockFile file;
  file.fd = UniqueFd(
      ::openat(dir.get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
  if (!file.fd) return os_failure(errno);
  if (::fstat(file.fd.get(), &file.info) != 0) return os_failure(errno);
  if (!S_ISREG(file.info.st_mode))
    return std::unexpected(
        require_regular_kind(S_ISDIR(file.info.st_mode) ? EntryKind::directory : EntryKind::other).error());
  if (file.info.st_uid != current_user()) return refused(not_ours_text(file.info.st_uid));
  if (file.info.st_nlink > 1)
    return refused("a file with " + std::to_string(file.info.st_nlink) +
                   " names (hard links), not a lock file of its own");
  return file;
}

bool open_to_others(const struct stat& info) { return (info.st_mode & 077) != 0; }

// Whether copy_file_range refused to copy between these two files at all,
// as some FUSE and network file systems, older kernels and system call
// filters do, rather than failing to write.
bool copy_call_refused(int error) {
  return error == EOPNOTSUPP || error == EXDEV || error == EINVAL || error == ENOSYS || error == EPERM;
}

// Copies `from` into the empty `to` inside the kernel; false when the call
// is refused for these files before it copied anything. Offsets are passed
// explicitly, so neither descriptor's position moves.
OsResult<bool> copy_in_the_kernel(const UniqueFd& from, const UniqueFd& to) {
  off_t in = 0, out = 0;
  for (;;) {
    const int injected = VELMORA_FILE_FAULT(write);
    const ssize_t copied =
        injected != 0 ? (errno = injected, -1) : ::copy_file_range(from.get(), &in, to.get(), &out, 1 << 20, 0);
    if (copied < 0 && errno == EINTR) continue;
    if (copied < 0 && out == 0 && copy_call_refused(errno)) return false;
    if (copied < 0) return os_failure(errno);
    if (copied == 0) return true;
  }
}

// Copies `from` into the empty `to` by reading and writing.
OsResult<void> copy_by_reading(const UniqueFd& from, const UniqueFd& to) {
  char chunk[65536];
  for (off_t at = 0;;) {
    const ssize_t got = ::pread(from.get(), chunk, sizeof chunk, at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return os_failure(errno);
    if (got == 0) return {};
    if (auto written = write_file_bytes(to, std::string_view(chunk, static_cast<std::size_t>(got))); !written)
      return written;
    at += got;
  }
}

// The whole content of `from` as the content of `to` (which may hold what a
// start killed while copying left in it).
OsResult<void> copy_content(const UniqueFd& from, const UniqueFd& to) {
  if (::ftruncate(to.get(), 0) != 0) return os_failure(errno);
  auto copied = copy_in_the_kernel(from, to);
  if (!copied) return std::unexpected(copied.error());
  if (*copied) return {};
  return copy_by_reading(from, to);
}

// A lock file that others can open (an older release left them 0644) may
// be open in another user's process, and a descriptor is all it takes to
// hold the lock, now or whenever this program lets go of it. Such a file is
// not relied on: a fresh private file, with the old one's content, takes
// its name, and the old file keeps what descriptors others have on it,
// which then lock nothing anyone looks at.
//
// Two starts of ours must never hold two different files. Every change of
// the name is therefore made while holding the lock on "<name>.new", a
// file private from its creation that no other user can open, hold or
// block; that same file becomes the lock file. The old file is replaced
// only when its lock is free or held by other users' processes alone, as
// the kernel names every holder, and no process of this user has it open:
// then it is no running instance of ours (an older release does not
// replace it). A holder that cannot be told keeps the file and refuses the
// start. Else the old file stays: held by this start when its lock was
// free, and then made private so that no other user opens it from now on,
// or refused as held.
//
// Returns the locked file now at the name, or nothing when the name moved
// on and the claim starts over.
OsResult<std::optional<UniqueFd>> replace_open_lock_file(const UniqueFd& dir, const std::string& name,
                                                         OpenedLockFile& old) {
  const std::string fresh_name = name + std::string(kFreshSuffix);
  auto unusable = [&](const OsError& error) {
    return refused("readable by other users (mode " + mode_text(old.info.st_mode) + "), and its replacement " +
                   fresh_name + " cannot be used: " + error.text());
  };
  auto opened = open_lock_file(dir, fresh_name);
  if (!opened) return unusable(opened.error());
  OpenedLockFile& fresh = *opened;
  if (open_to_others(fresh.info)) return unusable(OsError{0, "mode " + mode_text(fresh.info.st_mode) + ", not 0600"});
  // Held: another start of ours is putting it in place and will hold it.
  if (::flock(fresh.fd.get(), LOCK_EX | LOCK_NB) != 0) return os_failure(errno);
  if (!still_named(dir, fresh_name, fresh.info)) return std::nullopt;
  // From here on only this start changes either name. The fresh file's
  // name is taken away while it is still held, whatever the outcome.
  auto give_up = [&] { (void)unlink_file_at(dir, fresh_name); };
  if (!still_named(dir, name, old.info)) {
    give_up();
    return std::nullopt;
  }
  const bool held_here = ::flock(old.fd.get(), LOCK_EX | LOCK_NB) == 0;
  if (!held_here && errno != EWOULDBLOCK) {
    const int error = errno;
    give_up();
    return os_failure(error);
  }
  // Held by another: the kernel names the holder, also one whose
  // descriptors this user cannot examine. Only a hold of other users'
  // processes lets the name go to the fresh file.
  if (!held_here && whole_file_lock_holder(old.fd) != LockHolder::other_users) {
    give_up();
    return os_failure(EWOULDBLOCK);
  }
  if (open_in_a_process_of_this_user(old.fd)) {
    give_up();
    if (!held_here) return os_failure(EWOULDBLOCK);
    if (::fchmod(old.fd.get(), 0600) != 0) {
      const OsError error{errno, {}};
      return refused("readable by other users (mode " + mode_text(old.info.st_mode) +
                     "), and it cannot be made private: " + error.text());
    }
    return std::optional<UniqueFd>(std::move(old.fd));
  }
  if (auto copied = copy_content(old.fd, fresh.fd); !copied) {
    give_up();
    return unusable(copied.error());
  }
  if (auto moved = rename_at(dir, fresh_name, dir, name, RenameMode::replace); !moved) {
    give_up();
    return unusable(moved.error());
  }
  return std::optional<UniqueFd>(std::move(fresh.fd));
}

}  // namespace

OsResult<UniqueFd> open_exclusive_lock_at(const UniqueFd& dir, std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return os_failure(EINVAL);
  const std::string file_name(name);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto opened = open_lock_file(dir, file_name);
    if (!opened) return std::unexpected(opened.error());
    if (open_to_others(opened->info)) {
      auto replaced = replace_open_lock_file(dir, file_name, *opened);
      if (!replaced) return std::unexpected(replaced.error());
      if (*replaced) return std::move(**replaced);
      continue;
    }
    if (::flock(opened->fd.get(), LOCK_EX | LOCK_NB) != 0) return os_failure(errno);
    // A start of ours may have put a fresh file at the name between the
    // open and the lock; the lock then holds a file nobody looks at.
    if (still_named(dir, file_name, opened->info)) return std::move(opened->fd);
  }
  // The name keeps moving on: other starts of ours are claiming it.
  return os_failure(EWOULDBLOCK);
}

}  // namespace velmora::platform
