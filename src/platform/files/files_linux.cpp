/*
 * Opens, inspects and changes file system entries on Linux without following symbolic links. Whole
 * paths go through openat2 with RESOLVE_NO_SYMLINKS, or through a walk of one component at a time
 * when that call is missing or filtered. Names relative to a held directory descriptor must be a
 * single component. Directories and inspected entries are first opened O_PATH, checked with statx,
 * and then reopened through the held descriptor, so the inode that was checked is the one that
 * gets used. Errors travel as OsError inside OsResult, using OS_TRY; code 0 with a text marks a
 * refusal that has no errno, and mutating calls pass through test hooks that can report the step
 * or inject an error before the system call.
 */
#include "platform/files/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/basics/os_error.hpp"
#include "platform/basics/pipe_io.hpp"
#include "platform/basics/test_hooks.hpp"

// TRY for OsResult: return the OsError from the enclosing function.
#define OS_TRY(...)                                                                     \
  ({                                                                                    \
    auto&& os_try_result_ = (__VA_ARGS__);                                              \
    if (!os_try_result_) return ::std::unexpected(::std::move(os_try_result_).error()); \
    ::std::move(os_try_result_).value();                                                \
  })

namespace velmora::platform {
namespace {

// Wraps an errno value as a failed OsResult with an empty message; OsError::text then renders it
// through os_error_text.
std::unexpected<OsError> os_failure(int code) { return std::unexpected(OsError{code, {}}); }
// Must run directly after the failing call, before anything else can overwrite errno.
std::unexpected<OsError> last_failure() { return os_failure(errno); }

// When test hooks are compiled in, lets tests run the component walk even where openat2 works.
bool component_walk_forced() {
#if VELMORA_TEST_HOOKS
  return test_hooks::component_walk_forced();
#else
  return false;
#endif
}

// Accepts exactly one entry name. It rejects empty, "." and "..", any slash (which would reach
// another directory) and any embedded NUL, which would cut the C string short so that "a\0b" would
// act on "a".
bool single_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// FIFOs, sockets and devices all become other.
EntryKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::regular;
  if (S_ISDIR(mode)) return EntryKind::directory;
  if (S_ISLNK(mode)) return EntryKind::symlink;
  return EntryKind::other;
}

// AT_SYMLINK_NOFOLLOW is always added, so a link is described as itself; with AT_EMPTY_PATH and ""
// the descriptor itself is described.
OsResult<EntryInfo> statx_info(int dirfd, const char* name, int flags) {
  struct statx sx {};
  if (::statx(dirfd, name, flags | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_MNT_ID, &sx) != 0)
    return last_failure();
  EntryInfo info;
  info.kind = kind_of(sx.stx_mode);
  info.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  info.inode = sx.stx_ino;
  // The mount id is requested but kept only when the kernel sets STATX_MNT_ID in the returned
  // mask; otherwise it is 0.
  info.mount_id = (sx.stx_mask & STATX_MNT_ID) ? sx.stx_mnt_id : 0;
  info.size = sx.stx_size;
  return info;
}

// openat with O_NOFOLLOW on one name; the result of O_PATH on a link is the
// link itself, which the caller's kind check then refuses.
OsResult<UniqueFd> open_name(int dirfd, const char* name, int flags) {
  // Mode 0 only fills the variadic argument; no caller of this helper passes O_CREAT.
  int fd = ::openat(dirfd, name, flags | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) return last_failure();
  return UniqueFd(fd);
}

// Path resolution without the kernel's help: one component at a time, each
// opened O_PATH | O_NOFOLLOW and required to be a real directory.
OsResult<UniqueFd> open_by_walk(const std::filesystem::path& path, int flags) {
  std::vector<std::string> parts;
  // Keeps the components after the root, dropping empty elements (a trailing slash yields one) and
  // ".", but keeping ".."; for example "/a/./b/" gives {a, b}.
  for (const auto& element : path.relative_path()) {
    if (!element.empty() && element != ".") parts.push_back(element.string());
  }
  const char* start = path.is_absolute() ? "/" : ".";
  // Only the root or the current directory was named, as with "/" or "./", so it is opened
  // directly with the caller's flags.
  if (parts.empty()) return open_name(AT_FDCWD, start, flags);
  // Intermediate steps are opened O_PATH, which needs no read permission and has no side effect,
  // and each is checked before the walk descends into it.
  UniqueFd current = OS_TRY(open_name(AT_FDCWD, start, O_PATH | O_DIRECTORY));
  // Stops before the last component, which alone gets the caller's flags; for {a, b, c} it
  // descends into a and then b, and opens c inside b.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    UniqueFd next = OS_TRY(open_name(current.get(), parts[i].c_str(), O_PATH));
    EntryInfo info = OS_TRY(statx_info(next.get(), "", AT_EMPTY_PATH));
    // O_PATH with O_NOFOLLOW returns a link itself instead of failing, so this kind check is what
    // turns a link on the way into ELOOP.
    if (info.kind == EntryKind::symlink) return os_failure(ELOOP);
    if (info.kind != EntryKind::directory) return os_failure(ENOTDIR);
    current = std::move(next);
  }
  // A link as the final name fails in openat for reading flags; opened O_PATH, it comes back as
  // the link and the caller's kind check refuses it.
  return open_name(current.get(), parts.back().c_str(), flags);
}

OsResult<UniqueFd> open_by_path(const std::filesystem::path& path, int flags) {
  // An empty path is reported as not found instead of being passed to the kernel.
  if (path.empty()) return os_failure(ENOENT);
  if (!component_walk_forced()) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
    // Any link among the components fails with ELOOP. A final link opened with O_PATH and
    // O_NOFOLLOW is returned as the link, which open_entry and reopen_as_directory then refuse.
    how.resolve = RESOLVE_NO_SYMLINKS;
    // The size argument tells the kernel which open_how layout it was given.
    long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    // Kernels before 5.6, or a sandbox that filters the call, get the walk.
    if (errno != ENOSYS && errno != EPERM) return last_failure();
  }
  // Also reached when tests force the walk; links on the way give ELOOP and non-directories give
  // ENOTDIR, as with openat2.
  return open_by_walk(path, flags);
}

// Directories are first opened O_PATH (no side effect on any kind of entry),
// checked, and then reopened for reading through the held handle.
OsResult<UniqueFd> reopen_as_directory(UniqueFd entry) {
  // Consumes the handle. Reopening "." through it reaches the same inode without a new lookup, so
  // a rename at the path in between cannot swap the directory.
  EntryInfo info = OS_TRY(entry_info(entry));
  if (info.kind == EntryKind::symlink) return os_failure(ELOOP);
  if (info.kind != EntryKind::directory) return os_failure(ENOTDIR);
  return open_name(entry.get(), ".", O_RDONLY | O_DIRECTORY);
}

OsResult<UniqueFd> checked_regular(UniqueFd file) {
  EntryInfo info = OS_TRY(entry_info(file));
  if (info.kind == EntryKind::directory) return os_failure(EISDIR);
  // FIFOs, devices and sockets fail with code 0 and kNotRegularFileText, which not_regular_file
  // recognizes. The open used O_NONBLOCK, so a FIFO did not block before being refused here.
  if (info.kind != EntryKind::regular) return std::unexpected(OsError{0, std::string(kNotRegularFileText)});
  return file;
}

// A FIFO does not block the open, and a terminal never becomes the controlling terminal;
// O_NOFOLLOW and O_CLOEXEC are added by the openers.
constexpr int file_read_flags = O_RDONLY | O_NONBLOCK | O_NOCTTY;

}  // namespace

// Code 0 marks a refusal that carries its own text; any other code is rendered from errno.
std::string OsError::text() const { return code == 0 ? message : os_error_text(code); }
// ENOTDIR counts as not found, so a path with a regular file as a middle component reads like a
// missing entry.
bool OsError::not_found() const { return code == ENOENT || code == ENOTDIR; }
bool OsError::link_met() const { return code == ELOOP; }
bool OsError::already_exists() const { return code == EEXIST; }
bool OsError::not_directory() const { return code == ENOTDIR; }
// Gives the same errors the openers give: ELOOP for a link, EISDIR for a directory, and the code-0
// text for any other kind.
OsResult<void> require_regular_kind(EntryKind kind) {
  if (kind == EntryKind::regular) return {};
  if (kind == EntryKind::symlink) return std::unexpected(OsError{ELOOP, {}});
  if (kind == EntryKind::directory) return std::unexpected(OsError{EISDIR, {}});
  return std::unexpected(OsError{0, std::string(kNotRegularFileText)});
}

// Matches both forms produced for non-regular entries; the text is compared exactly, so both sides
// must use the same constant.
bool OsError::not_regular_file() const { return code == EISDIR || (code == 0 && message == kNotRegularFileText); }

OsResult<UniqueFd> open_directory(const std::filesystem::path& path) {
  // The O_PATH open has no side effect on whatever sits at the path, and the kind is checked
  // before the read-only reopen.
  return reopen_as_directory(OS_TRY(open_by_path(path, O_PATH)));
}

OsResult<UniqueFd> open_regular_file(const std::filesystem::path& path) {
  return checked_regular(OS_TRY(open_by_path(path, file_read_flags)));
}

// Accepts any kind except a link; the descriptor stays O_PATH, so it can be inspected and used as
// a base but not read.
OsResult<UniqueFd> open_entry(const std::filesystem::path& path) {
  UniqueFd entry = OS_TRY(open_by_path(path, O_PATH));
  EntryInfo info = OS_TRY(entry_info(entry));
  if (info.kind == EntryKind::symlink) return os_failure(ELOOP);
  return entry;
}

OsResult<UniqueFd> open_directory_at(const UniqueFd& dir, std::string_view name) {
  // Because names are single components, slashes and ".." can never lead out of the held
  // directory; anything else fails with EINVAL.
  if (!single_component(name)) return os_failure(EINVAL);
  return reopen_as_directory(OS_TRY(open_name(dir.get(), std::string(name).c_str(), O_PATH)));
}

OsResult<UniqueFd> open_regular_file_at(const UniqueFd& dir, std::string_view name) {
  if (!single_component(name)) return os_failure(EINVAL);
  return checked_regular(OS_TRY(open_name(dir.get(), std::string(name).c_str(), file_read_flags)));
}

OsResult<UniqueFd> create_new_file_at(const UniqueFd& dir, std::string_view name) {
  if (!single_component(name)) return os_failure(EINVAL);
  // A nonzero injected fault code is returned as if openat had failed, before anything is created.
  if (const int injected = VELMORA_FILE_FAULT(create)) return os_failure(injected);
  // O_EXCL makes any existing entry, a link included, fail with EEXIST instead of being truncated
  // or followed; the umask reduces 0666.
  int fd = ::openat(dir.get(), std::string(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return last_failure();
  VELMORA_HOOK("create_file", name);
  return UniqueFd(fd);
}

OsResult<UniqueFd> open_or_create_directories(const std::filesystem::path& path) {
  std::vector<std::string> parts;
  for (const auto& element : path.relative_path()) {
    if (!element.empty() && element != ".") parts.push_back(element.string());
  }
  // Each level is held as a descriptor, so every later step is relative to the directory just
  // reached rather than to a path.
  UniqueFd current = OS_TRY(open_by_path(path.is_absolute() ? "/" : ".", O_PATH));
  current = OS_TRY(reopen_as_directory(std::move(current)));
  for (const std::string& part : parts) {
    if (part == "..") {
      // ".." gets no kind check, since with O_DIRECTORY it can only open as a directory.
      current = OS_TRY(open_name(current.get(), "..", O_RDONLY | O_DIRECTORY));
      continue;
    }
    auto next = open_directory_at(current, part);
    // Only ENOENT leads to creation; ELOOP for a link or ENOTDIR for a file at the name is
    // returned unchanged below.
    if (!next && next.error().code == ENOENT) {
      // EEXIST is accepted because another process may create the directory between the failed
      // open and mkdirat; the reopen below checks what is actually there.
      if (auto made = make_directory_at(current, part); !made && !made.error().already_exists())
        return std::unexpected(made.error());
      // The new entry must survive a crash as well as the files put in it.
      OS_TRY(sync(current));
      next = open_directory_at(current, part);
    }
    if (!next) return std::unexpected(next.error());
    current = std::move(*next);
  }
  return current;
}

OsResult<EntryInfo> entry_info(const std::filesystem::path& path) {
  if (path.empty()) return os_failure(ENOENT);
  // Unlike the openers, statx follows links in the earlier components and refuses only to follow a
  // final link.
  return statx_info(AT_FDCWD, path.c_str(), 0);
}

OsResult<EntryInfo> entry_info_at(const UniqueFd& dir, std::string_view name) {
  if (!single_component(name)) return os_failure(EINVAL);
  return statx_info(dir.get(), std::string(name).c_str(), 0);
}

OsResult<EntryInfo> entry_info(const UniqueFd& fd) { return statx_info(fd.get(), "", AT_EMPTY_PATH); }

bool entry_present(const std::filesystem::path& path) {
  if (path.empty()) return false;
  auto info = entry_info(path);
  // Any error other than not found, such as EACCES, counts as present.
  return info || !info.error().not_found();
}

// Builds "device:index", where index is the inode number with the generation XORed into the upper
// 32 bits; device 2049, inode 12 and generation 5 give "2049:21474836492".
OsResult<std::string> file_identity(const UniqueFd& fd) {
  EntryInfo info = OS_TRY(entry_info(fd));
  // The generation needs a descriptor that allows ioctl; an O_PATH handle of
  // a directory is reopened through itself (the same inode, no path lookup).
  std::uint64_t generation = 0;
  UniqueFd readable;
  int target = fd.get();
  if (info.kind == EntryKind::directory) {
    // If this reopen fails, the ioctl runs on the O_PATH descriptor and fails, and the generation
    // stays 0 for a directory.
    if (auto reopened = open_name(fd.get(), ".", O_RDONLY | O_DIRECTORY)) {
      readable = std::move(*reopened);
      target = readable.get();
    }
  }
  int version = 0;
  if (::ioctl(target, FS_IOC_GETVERSION, &version) == 0) {
    // The ioctl fills an int; going through uint32_t keeps a negative value from setting the upper
    // 32 bits to ones.
    generation = static_cast<std::uint32_t>(version);
  } else if (info.kind == EntryKind::regular) {
    // A file held O_PATH allows no ioctl either: reopen the same inode for
    // reading through its descriptor link (no lookup of the original path;
    // non-blocking, so nothing waits). Without the generation a deleted and
    // re-created file, which ext4 gives the same inode number, would keep
    // the identity of the file it replaced.
    const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
    const int reopened = ::open(self.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (reopened >= 0) {
      UniqueFd owned(reopened);
      struct stat same {};
      // The inode comparison ensures the generation belongs to the inode already described by
      // info.
      if (::fstat(reopened, &same) == 0 && same.st_ino == info.inode &&
          ::ioctl(reopened, FS_IOC_GETVERSION, &version) == 0)
        generation = static_cast<std::uint32_t>(version);
    }
  }
  // File systems without generations (tmpfs and others) hand out fresh inode
  // numbers instead; there the generation stays 0.
  const std::uint64_t index = info.inode ^ (generation << 32);
  return std::to_string(info.device) + ":" + std::to_string(index);
}

// Reports ESTALE when the path now opens a directory other than the held one, for example after a
// rename or replacement.
OsResult<void> verify_same_directory(const UniqueFd& held, const std::filesystem::path& path) {
  EntryInfo expected = OS_TRY(entry_info(held));
  UniqueFd now = OS_TRY(open_directory(path));
  EntryInfo found = OS_TRY(entry_info(now));
  // Only device and inode are compared; mount id and size play no part.
  if (found.device != expected.device || found.inode != expected.inode) return os_failure(ESTALE);
  return {};
}

OsResult<std::filesystem::path> path_of(const UniqueFd& fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd.get());
  // A buffer that readlink fills completely may hold a cut-off target, so it doubles and reads
  // again; a 5000-byte target fails to fit in 4096 and fits in 8192.
  std::string buffer(4096, '\0');
  while (true) {
    ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (length < 0) return last_failure();
    if (static_cast<std::size_t>(length) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(length));
      break;
    }
    buffer.resize(buffer.size() * 2);
  }
  // A deleted directory or file is shown with a suffix; it has no path.
  if (buffer.empty() || buffer.front() != '/' || buffer.ends_with(" (deleted)")) return os_failure(ENOENT);
  return std::filesystem::path(buffer);
}

OsResult<std::vector<std::string>> list_directory(const UniqueFd& dir) {
  // The stream gets its own descriptor and position; the caller's descriptor, which may be O_PATH,
  // is left as it was and can be listed again.
  UniqueFd own = OS_TRY(open_name(dir.get(), ".", O_RDONLY | O_DIRECTORY));
  DIR* stream = ::fdopendir(own.get());
  if (stream == nullptr) return last_failure();
  // Released only after fdopendir succeeded; until then own closes the descriptor on failure.
  own.release();  // owned by the stream now
  std::vector<std::string> names;
  int error = 0;
  while (true) {
    // readdir returns null both at the end and on error, and only the error sets errno, so errno
    // is cleared first.
    errno = 0;
    dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      error = errno;
      break;
    }
    std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(stream);
  if (error != 0) return os_failure(error);
  return names;
}

OsResult<std::uint64_t> free_space(const UniqueFd& fd) {
  struct statvfs stats {};
  if (::fstatvfs(fd.get(), &stats) != 0) return last_failure();
  // f_bavail counts the blocks available to unprivileged users, in units of f_frsize; 1000 blocks
  // of 4096 bytes give 4096000.
  return static_cast<std::uint64_t>(stats.f_bavail) * static_cast<std::uint64_t>(stats.f_frsize);
}

OsResult<void> make_directory_at(const UniqueFd& dir, std::string_view name) {
  if (!single_component(name)) return os_failure(EINVAL);
  if (const int injected = VELMORA_FILE_FAULT(make_directory)) return os_failure(injected);
  if (::mkdirat(dir.get(), std::string(name).c_str(), 0777) != 0) return last_failure();
  VELMORA_HOOK("make_directory", name);
  return {};
}

OsResult<void> unlink_file_at(const UniqueFd& dir, std::string_view name) {
  if (!single_component(name)) return os_failure(EINVAL);
  // The hook runs before the fault check, so it also reports attempts that an injected fault then
  // fails; rename and remove_directory do the same.
  VELMORA_HOOK("unlink", name);
  if (const int injected = VELMORA_FILE_FAULT(remove)) return os_failure(injected);
  if (::unlinkat(dir.get(), std::string(name).c_str(), 0) != 0) return last_failure();
  return {};
}

OsResult<void> remove_directory_at(const UniqueFd& dir, std::string_view name) {
  if (!single_component(name)) return os_failure(EINVAL);
  VELMORA_HOOK("remove_directory", name);
  if (const int injected = VELMORA_FILE_FAULT(remove)) return os_failure(injected);
  if (::unlinkat(dir.get(), std::string(name).c_str(), AT_REMOVEDIR) != 0) return last_failure();
  return {};
}

OsResult<void> rename_at(const UniqueFd& from_dir, std::string_view from_name, const UniqueFd& to_dir,
                         std::string_view to_name, RenameMode mode) {
  if (!single_component(from_name) || !single_component(to_name)) return os_failure(EINVAL);
  VELMORA_HOOK("rename", to_name);
  if (const int injected = VELMORA_FILE_FAULT(rename)) return os_failure(injected);
  // no_replace makes an existing target fail with EEXIST; replace swaps it atomically.
  const unsigned flags = mode == RenameMode::no_replace ? RENAME_NOREPLACE : 0u;
  if (::renameat2(from_dir.get(), std::string(from_name).c_str(), to_dir.get(), std::string(to_name).c_str(), flags) !=
      0)
    return last_failure();
  return {};
}

OsResult<void> write_file_bytes(const UniqueFd& fd, std::string_view bytes) {
  VELMORA_HOOK("write", "");
  if (const int injected = VELMORA_FILE_FAULT(write)) return os_failure(injected);
  // write_all reports an int code, which is wrapped as an OsError with no text.
  if (auto written = write_all(fd, bytes); !written) return os_failure(written.error());
  return {};
}

OsResult<std::string> read_at_most(const UniqueFd& fd, std::uint64_t max_bytes) {
  std::string bytes;
  // The size is only a hint for the first allocation: the file may change
  // while it is read, and the count read is what the limit is checked on.
  if (auto info = entry_info(fd); info && info->kind == EntryKind::regular)
    bytes.reserve(static_cast<std::size_t>(std::min(info->size, max_bytes)));
  char chunk[65536];
  while (bytes.size() < max_bytes) {
    // Caps each read by both the chunk and the bytes still allowed; max 100000 reads 65536 and
    // then 34464.
    const std::uint64_t wanted = std::min<std::uint64_t>(sizeof chunk, max_bytes - bytes.size());
    ssize_t got = ::read(fd.get(), chunk, static_cast<std::size_t>(wanted));
    if (got < 0) {
      // EINTR retries; any other error discards the bytes already read.
      if (errno == EINTR) continue;
      return last_failure();
    }
    if (got == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(got));
  }
  return bytes;
}

OsResult<void> sync(const UniqueFd& fd) {
#if VELMORA_TEST_HOOKS
  auto info = entry_info(fd);
  // The statx only picks the hook name and runs only in test builds.
  VELMORA_HOOK(info && info->kind == EntryKind::directory ? "fsync_directory" : "fsync_file", "");
#endif
  if (const int injected = VELMORA_FILE_FAULT(flush)) return os_failure(injected);
  // On a directory, fsync makes its entries durable, which open_or_create_directories relies on
  // after mkdirat.
  if (::fsync(fd.get()) != 0) return last_failure();
  return {};
}

OsResult<void> sync_file_system(const UniqueFd& fd) {
  VELMORA_HOOK("sync_file_system", "");
  if (const int injected = VELMORA_FILE_FAULT(flush)) return os_failure(injected);
  // syncfs flushes the whole file system that holds fd, not only this file.
  if (::syncfs(fd.get()) != 0) return last_failure();
  return {};
}

}  // namespace velmora::platform
