#pragma once
// Who owns a file or folder, and whether only this user can use it. A file
// that another local user can open (even read-only, which is enough to hold
// a lock on it) or replace lets that user block or subvert this program, so
// the program's lock files, guard folders and helper programs are checked
// here, and a refusal names the owner or the permission that is wrong.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files/files.hpp"

namespace velmora::platform {

// The owner, group and permission bits of an open entry.
struct Ownership {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint32_t mode = 0;  // the permission bits (07777)
};
OsResult<Ownership> ownership_of(const UniqueFd& fd);

// The effective user of this process.
std::uint32_t current_user();

// The home folder the user database gives user `uid`, when it gives an
// absolute one.
std::optional<std::string> home_of(std::uint32_t uid);

// "65534 (nobody)", or the bare number when the user or group has no name.
std::string user_text(std::uint32_t uid);
std::string group_text(std::uint32_t gid);
// The permission bits as four octal digits: "0644".
std::string mode_text(std::uint32_t mode);

// Whether the group is the private group of user `uid`: it has that user's
// name, it is that user's primary group, and it lists no other member. Such
// a group adds nobody to those who may write what it owns.
bool is_private_group_of(std::uint32_t gid, std::uint32_t uid);

// "owned by user 65534 (nobody), not by this user (0 (root))".
std::string not_ours_text(std::uint32_t uid);

// Refuses (code 0, not_ours_text) an entry of another user at `name` in the
// held folder, before this user opens it: an open that the other user's
// permissions refuse would otherwise report only "Permission denied".
// Nothing at the name is fine.
OsResult<void> refuse_other_users_entry_at(const UniqueFd& dir, std::string_view name);

// Who besides the owner may write an entry of this ownership: "any user"
// for write permission for others, "group 100 (users)" for write permission
// for a group other than the owner's private group; nothing when nobody else.
std::optional<std::string> other_writers(const Ownership& owner);

}  // namespace velmora::platform
