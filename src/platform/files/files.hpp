#pragma once
// The file layer: every operation works on held directory descriptors or on
// paths resolved without following any symbolic link, and every descriptor is
// close-on-exec. Files are opened non-blocking and must be regular files, so a
// FIFO or device at a path fails at once instead of hanging a read.
//
// Linux cannot stop another process from renaming a directory we hold open
// (Windows can, by withholding delete sharing). Callers therefore detect
// instead of prevent: they compare identities before destructive steps and
// act relative to the held descriptors, never by re-resolving a path.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/basics/unique_fd.hpp"

namespace velmora::platform {

// An error of the file layer: an errno value, or (code 0) a condition that
// has no errno of its own.
struct OsError {
  int code = 0;
  std::string message;  // used when code is 0

  std::string text() const;  // "No such file or directory (os error 2)"
  bool not_found() const;    // the entry or one of its parents does not exist
  bool link_met() const;     // a symbolic link stood where none may be followed
  bool already_exists() const;
  bool not_directory() const;
  bool not_regular_file() const;  // a file was wanted; a folder, FIFO, socket or device stood there
};

template <typename T>
using OsResult = std::expected<T, OsError>;

enum class EntryKind { regular, directory, symlink, other };

// The text of a FIFO, socket or device met where a file was wanted;
// OsError::not_regular_file() recognises it.
inline constexpr std::string_view kNotRegularFileText = "Not a regular file";

// What opening an entry of `kind` as a regular file meets: a link (ELOOP), a
// folder (EISDIR), anything else that is no regular file (kNotRegularFileText).
OsResult<void> require_regular_kind(EntryKind kind);

// What the file system says about one entry (never about a link's target).
struct EntryInfo {
  EntryKind kind = EntryKind::other;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t mount_id = 0;  // differs across any mount, bind mounts included
  std::uint64_t size = 0;
};

// ---- Opening. A path is resolved from the root (or the working directory
// for a relative path) with no symbolic link followed in any component; a
// link gives an error for which link_met() is true.

// A directory, held for listing, syncing and the *_at operations below.
OsResult<UniqueFd> open_directory(const std::filesystem::path& path);
// A regular file for reading; anything else fails without blocking.
OsResult<UniqueFd> open_regular_file(const std::filesystem::path& path);
// A handle of whatever entry is at the path (file, directory, FIFO...), for
// its metadata and identity only; a link at the path itself is refused.
OsResult<UniqueFd> open_entry(const std::filesystem::path& path);

// The same, for one entry name inside a held directory. `name` is a single
// component: empty, ".", ".." and names with '/' are refused.
OsResult<UniqueFd> open_directory_at(const UniqueFd& dir, std::string_view name);
OsResult<UniqueFd> open_regular_file_at(const UniqueFd& dir, std::string_view name);
// Creates a new file for writing; fails when any entry (even a dangling link)
// has the name.
OsResult<UniqueFd> create_new_file_at(const UniqueFd& dir, std::string_view name);

// Opens the directory at `path`, creating it and every missing ancestor.
OsResult<UniqueFd> open_or_create_directories(const std::filesystem::path& path);

// ---- Metadata and identity.
OsResult<EntryInfo> entry_info(const std::filesystem::path& path);  // the entry itself
OsResult<EntryInfo> entry_info_at(const UniqueFd& dir, std::string_view name);
OsResult<EntryInfo> entry_info(const UniqueFd& fd);

// Whether anything stands at the path, the entry itself: a link counts even
// when it dangles or loops, so a caller that then reads the path refuses it.
// Only "not found" (the entry or a parent missing) is absent; any other
// metadata failure counts as present for the same reason.
bool entry_present(const std::filesystem::path& path);

// "{device}:{index}": stays the same across renames; the index folds in the
// inode generation because ext4 gives a deleted and re-created directory the
// same inode number.
OsResult<std::string> file_identity(const UniqueFd& fd);

// Detects a held directory that was moved or replaced: fails (with the text
// of a stale handle) unless `path` still leads, without links, to `held`.
OsResult<void> verify_same_directory(const UniqueFd& held, const std::filesystem::path& path);

// The absolute path the kernel holds for an open directory or file.
OsResult<std::filesystem::path> path_of(const UniqueFd& fd);

// Entry names of a held directory ("." and ".." left out), in listing order.
OsResult<std::vector<std::string>> list_directory(const UniqueFd& dir);

// Bytes available to an unprivileged user on the file system of `fd`.
OsResult<std::uint64_t> free_space(const UniqueFd& fd);

// ---- Changing entries, all relative to held directories.
OsResult<void> make_directory_at(const UniqueFd& dir, std::string_view name);
OsResult<void> unlink_file_at(const UniqueFd& dir, std::string_view name);       // a file or a link itself
OsResult<void> remove_directory_at(const UniqueFd& dir, std::string_view name);  // empty directories only

enum class RenameMode { replace, no_replace };
// no_replace is atomic (RENAME_NOREPLACE) and never falls back to a plain
// rename: where the kernel cannot promise it, the rename fails.
OsResult<void> rename_at(const UniqueFd& from_dir, std::string_view from_name, const UniqueFd& to_dir,
                         std::string_view to_name, RenameMode mode);

// ---- Reading, writing, flushing.
// Writes all bytes to a file.
OsResult<void> write_file_bytes(const UniqueFd& fd, std::string_view bytes);
// Reads until end of file or until `max_bytes` have been read.
OsResult<std::string> read_at_most(const UniqueFd& fd, std::uint64_t max_bytes);
// fsync of a file or a directory.
OsResult<void> sync(const UniqueFd& fd);
// Flushes every file and folder of the file system that holds `fd` to the
// disk and waits for it (syncfs): one call makes a whole tree of new files
// durable, where a flush per file would wait for the disk once per file.
// Fails when the flush of anything on that file system failed.
OsResult<void> sync_file_system(const UniqueFd& fd);

// ---- Paths and names.
// A path as text for messages: bytes that are not UTF-8 become U+FFFD.
std::string display_path(const std::filesystem::path& path);

}  // namespace velmora::platform
