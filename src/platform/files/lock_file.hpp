#pragma once
// Exclusive lock files. The lock is the open descriptor itself: an advisory
// flock(LOCK_EX | LOCK_NB) on a close-on-exec descriptor, held until the
// descriptor is closed (or the process ends, however it ends). A second
// open of the same file fails at once, also from the same process, because
// each open is its own open file description. Only its owner can open the
// file (0600): a descriptor opened for reading is enough to hold the lock,
// so a lock file that another user can open, or owns, would let that user
// block ours. The file's content is never changed and the file is never
// deleted, except that one others could open (an older release left them
// 0644) is replaced by a fresh private file with the same content, or made
// private in place while a running instance of ours has it open, under the
// rules in lock_file_linux.cpp.

#include <string_view>

#include "platform/files/files.hpp"

namespace velmora::platform {

// Opens (creating an empty file when absent) and locks the file `name` in the
// held directory `dir`. A link at the name fails (link_met()), and so does
// anything but a regular file; so do a file of another user and a file with
// more names than this one (code 0, a text naming the owner or the number of
// names), and neither is changed. A lock held by a process of this user
// fails with the system's "would block" error.
OsResult<UniqueFd> open_exclusive_lock_at(const UniqueFd& dir, std::string_view name);

}  // namespace velmora::platform
