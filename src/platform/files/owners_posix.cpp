/*
 * Answers ownership questions from fstat and fstatat and from the reentrant user and group
 * database lookups, and turns ids into the texts that refusals show. Each lookup fills a caller's
 * buffer that the entry's string fields point into, so those fields are read before the buffer
 * goes. Refusals carry code 0 with a text; system failures carry errno with no text.
 */
#include "platform/files/owners.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

namespace velmora::platform {
namespace {

// Code 0 marks a refusal made here rather than a system failure, so the text is what the caller
// reports.
std::unexpected<OsError> refused(std::string text) { return std::unexpected(OsError{0, std::move(text)}); }

// The reentrant lookups want a buffer; the system's hint can be absent
// (-1), and a name service may need more than it says (ERANGE).
template <typename Entry, typename Lookup>
std::optional<Entry> look_up(Lookup lookup, int size_hint, std::vector<char>& buffer) {
  // With no hint (-1) the buffer starts at 1024 bytes and each ERANGE doubles it, so the eighth
  // attempt uses 131072 bytes; after that the lookup gives nothing.
  const long hint = ::sysconf(size_hint);
  buffer.resize(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
  for (int attempt = 0; attempt < 8; ++attempt) {
    Entry entry{};
    Entry* found = nullptr;
    const int error = lookup(&entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || found == nullptr) return std::nullopt;
    return entry;
  }
  return std::nullopt;
}

std::optional<passwd> user_entry(std::uint32_t uid, std::vector<char>& buffer) {
  return look_up<passwd>(
      [uid](passwd* e, char* b, std::size_t n, passwd** out) { return ::getpwuid_r(uid, e, b, n, out); },
      _SC_GETPW_R_SIZE_MAX, buffer);
}

std::optional<group> group_entry(std::uint32_t gid, std::vector<char>& buffer) {
  return look_up<group>(
      [gid](group* e, char* b, std::size_t n, group** out) { return ::getgrgid_r(gid, e, b, n, out); },
      _SC_GETGR_R_SIZE_MAX, buffer);
}

std::string with_name(std::uint32_t id, const char* name) {
  std::string text = std::to_string(id);
  // A null or empty name leaves the bare number: uid 1001 with no entry gives "1001".
  if (name && name[0] != '\0') text += std::string(" (") + name + ")";
  return text;
}

}  // namespace

std::string not_ours_text(std::uint32_t uid) {
  return "owned by user " + user_text(uid) + ", not by this user (" + user_text(current_user()) + ")";
}

OsResult<Ownership> ownership_of(const UniqueFd& fd) {
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(OsError{errno, {}});
  return Ownership{info.st_uid, info.st_gid, static_cast<std::uint32_t>(info.st_mode & 07777)};
}

std::uint32_t current_user() { return ::geteuid(); }

std::string user_text(std::uint32_t uid) {
  std::vector<char> buffer;
  auto entry = user_entry(uid, buffer);
  return with_name(uid, entry ? entry->pw_name : nullptr);
}

std::optional<std::string> home_of(std::uint32_t uid) {
  std::vector<char> buffer;
  auto entry = user_entry(uid, buffer);
  // An empty or relative home counts as none, so callers build only on an absolute path.
  if (!entry || !entry->pw_dir || entry->pw_dir[0] != '/') return std::nullopt;
  return std::string(entry->pw_dir);
}

std::string group_text(std::uint32_t gid) {
  std::vector<char> buffer;
  auto entry = group_entry(gid, buffer);
  return with_name(gid, entry ? entry->gr_name : nullptr);
}

std::string mode_text(std::uint32_t mode) {
  char digits[8];
  // Masked here too, so a full st_mode such as 0100755 still gives "0755"; eight bytes hold four
  // digits and the terminator.
  std::snprintf(digits, sizeof digits, "%04o", static_cast<unsigned>(mode & 07777));
  return digits;
}

bool is_private_group_of(std::uint32_t gid, std::uint32_t uid) {
  std::vector<char> user_buffer, group_buffer;
  auto user = user_entry(uid, user_buffer);
  auto owned = group_entry(gid, group_buffer);
  // The group must be the user's primary group and carry the user's exact name; a missing entry
  // for either means not private.
  if (!user || !owned || user->pw_gid != gid || std::strcmp(user->pw_name, owned->gr_name) != 0) return false;
  // Members may only repeat the user's own name; an empty list passes, and any other member makes
  // the group shared.
  for (char** member = owned->gr_mem; member && *member; ++member)
    if (std::strcmp(*member, user->pw_name) != 0) return false;
  return true;
}

std::optional<std::string> other_writers(const Ownership& owner) {
  // Write by others is checked first, so 0666 reports "any user" whatever the group.
  if ((owner.mode & S_IWOTH) != 0) return "any user";
  if ((owner.mode & S_IWGRP) != 0 && !is_private_group_of(owner.gid, owner.uid))
    return "group " + group_text(owner.gid);
  return std::nullopt;
}

OsResult<void> refuse_other_users_entry_at(const UniqueFd& dir, std::string_view name) {
  struct stat info {};
  // The link itself is examined, not its target, so a link that another user placed is refused by
  // its own owner.
  if (::fstatat(dir.get(), std::string(name).c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? OsResult<void>{} : std::unexpected(OsError{errno, {}});
  if (info.st_uid != current_user()) return refused(not_ours_text(info.st_uid));
  return {};
}

}  // namespace velmora::platform
