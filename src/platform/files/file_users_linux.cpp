#include "platform/files/file_users.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <vector>

#include "platform/files/files.hpp"
#include "platform/files/owners.hpp"

namespace velmora::platform {
namespace {

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

template <typename Number>
std::optional<Number> number_in(std::string_view text, int base) {
  Number value{};
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value, base);
  if (text.empty() || error != std::errc{} || stop != end) return std::nullopt;
  return value;
}

std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  for (std::size_t at = 0;;) {
    at = line.find_first_not_of(" \t", at);
    if (at == std::string_view::npos) return words;
    const std::size_t end = std::min(line.find_first_of(" \t", at), line.size());
    words.push_back(line.substr(at, end - at));
    at = end;
  }
}

UniqueFd open_proc() { return UniqueFd(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

// Who owns the process `pid` in the held /proc: the owner of its folder,
// which is the process's effective user whether or not it is dumpable.
std::optional<uid_t> process_owner(const UniqueFd& proc, std::string_view pid) {
  UniqueFd process(::openat(proc.get(), std::string(pid).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat owner {};
  if (!process || ::fstat(process.get(), &owner) != 0) return std::nullopt;
  return owner.st_uid;
}

// The longest line /proc/locks writes is under a hundred bytes; a longer
// one is not the format read here.
constexpr std::size_t kLongestLockLine = 4096;

// Calls `each` with every line of /proc/locks; false when the list could not
// be read whole. The list is read a chunk at a time: a machine with many
// locks makes it long, and only the lines about one file matter.
template <typename Each>
bool for_each_lock_line(Each each) {
  auto list = open_regular_file("/proc/locks");
  if (!list) return false;
  std::string pending;
  for (;;) {
    auto chunk = read_at_most(*list, 65536);
    if (!chunk) return false;
    if (chunk->empty()) return pending.empty();
    pending += *chunk;
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1)
      each(std::string_view(pending).substr(start, end - start));
    pending.erase(0, start);
    if (pending.size() > kLongestLockLine) return false;
  }
}

}  // namespace

std::optional<long> flock_holder_in_line(std::string_view line, const LockedFile& file) {
  // "1: FLOCK  ADVISORY  WRITE 1234 fe:01:5309421 0 EOF", and for a process
  // waiting for that lock "1: -> FLOCK  ADVISORY  WRITE 1240 fe:01:5309421 0 EOF".
  const auto words = words_of(line);
  if (words.size() < 7 || words[1] != "FLOCK") return std::nullopt;
  const auto pid = number_in<long>(words[4], 10);
  const std::string_view where = words[5];
  const std::size_t first = where.find(':'), second = where.find(':', first + 1);
  if (!pid || first == std::string_view::npos || second == std::string_view::npos) return std::nullopt;
  const auto major = number_in<std::uint32_t>(where.substr(0, first), 16);
  const auto minor = number_in<std::uint32_t>(where.substr(first + 1, second - first - 1), 16);
  const auto inode = number_in<std::uint64_t>(where.substr(second + 1), 10);
  if (major != file.major || minor != file.minor || inode != file.inode) return std::nullopt;
  return pid;
}

bool open_in_a_process_of_this_user(const UniqueFd& file) {
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0) return true;
  UniqueFd proc = open_proc();
  if (!proc) return true;
  auto processes = list_directory(proc);
  if (!processes) return true;
  const std::string self = std::to_string(::getpid());
  const std::string skipped = std::to_string(file.get());
  // A process that has ended meanwhile has nothing open; one whose
  // descriptors are hidden from this user is told by the lock it holds.
  auto passed_over = [](int error) { return error == ENOENT || error == ESRCH || error == EACCES || error == EPERM; };
  for (const std::string& pid : *processes) {
    if (!all_digits(pid) || process_owner(proc, pid) != current_user()) continue;
    UniqueFd descriptors(::openat(proc.get(), (pid + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!descriptors && passed_over(errno)) continue;
    if (!descriptors) return true;
    auto entries = list_directory(descriptors);
    if (!entries && passed_over(entries.error().code)) continue;
    if (!entries) return true;
    for (const std::string& entry : *entries) {
      if (pid == self && entry == skipped) continue;
      struct stat target {};
      if (::fstatat(descriptors.get(), entry.c_str(), &target, 0) == 0 && same_file(target, opened)) return true;
    }
  }
  return false;
}

LockHolder whole_file_lock_holder(const UniqueFd& file) {
  struct stat locked {};
  UniqueFd proc = open_proc();
  if (::fstat(file.get(), &locked) != 0 || !proc) return LockHolder::unknown;
  const LockedFile key{major(locked.st_dev), minor(locked.st_dev), static_cast<std::uint64_t>(locked.st_ino)};
  bool any = false, unknown = false, this_user = false;
  const bool read = for_each_lock_line([&](std::string_view line) {
    const auto pid = flock_holder_in_line(line, key);
    if (!pid) return;
    any = true;
    const auto owner = *pid > 0 ? process_owner(proc, std::to_string(*pid)) : std::nullopt;
    if (!owner)
      unknown = true;
    else if (*owner == current_user())
      this_user = true;
  });
  if (this_user) return LockHolder::this_user;
  if (!read || !any || unknown) return LockHolder::unknown;
  return LockHolder::other_users;
}

}  // namespace velmora::platform
