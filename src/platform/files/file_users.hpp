#pragma once
// Which processes use a file: the descriptors of this user's processes, and
// the holders the kernel names for a whole-file lock. A lock file that
// others could open is replaced only when no running instance of this
// program can have it, and these tell a process of this user from anyone
// else's.

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/basics/unique_fd.hpp"

namespace velmora::platform {

// Whether a process of this user has the file open through a descriptor
// other than `file` itself. Processes of other users are not looked at (nor
// can they be). Neither is a process of this user whose descriptors this
// user cannot read: the system hides them for a process that is not
// dumpable (ssh-agent, or anything that ran a setgid program) and for one
// running under another group, and a lock such a process holds is told by
// whole_file_lock_holder instead. When /proc itself cannot be read, the
// answer is yes.
bool open_in_a_process_of_this_user(const UniqueFd& file);

// Who holds the whole-file lock (flock) on `file` that this process could
// not take: a process of this user, only processes of other users, or
// nobody that can be told (the kernel names no holder, or one from another
// pid namespace, or one whose process has ended while the lock lives on in
// a descriptor it handed on).
enum class LockHolder { this_user, other_users, unknown };
LockHolder whole_file_lock_holder(const UniqueFd& file);

// The file a line of the kernel's list of locks names: its device's major
// and minor numbers and its inode.
struct LockedFile {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint64_t inode = 0;
};

// The pid that one line of /proc/locks names as holding a whole-file lock
// on `file`; nothing for a line about another file, about another kind of
// lock, about a process waiting for the lock ("->"), or one that cannot be
// read. A pid of 0 or below is a holder the kernel cannot name here.
std::optional<long> flock_holder_in_line(std::string_view line, const LockedFile& file);

}  // namespace velmora::platform
