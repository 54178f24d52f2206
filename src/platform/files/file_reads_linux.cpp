#include "platform/files/file_reads.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>

#include "platform/basics/test_hooks.hpp"

namespace velmora::platform {
namespace {

// openat2 below `root`; nothing when the kernel lacks the call (before 5.6)
// or a sandbox filters it.
std::optional<OsResult<UniqueFd>> open_beneath(const UniqueFd& root, const std::filesystem::path& relative, int flags) {
#if VELMORA_TEST_HOOKS
  if (test_hooks::component_walk_forced()) return std::nullopt;
#endif
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
  const long fd = ::syscall(SYS_openat2, root.get(), relative.c_str(), &how, sizeof how);
  if (fd >= 0) return OsResult<UniqueFd>(UniqueFd(static_cast<int>(fd)));
  if (errno == ENOSYS || errno == EPERM) return std::nullopt;
  return OsResult<UniqueFd>(std::unexpected(OsError{errno, {}}));
}

OsResult<UniqueFd> checked_regular(UniqueFd file) {
  auto info = entry_info(file);
  if (!info) return std::unexpected(info.error());
  if (auto regular = require_regular_kind(info->kind); !regular) return std::unexpected(regular.error());
  return file;
}

// Without openat2: one held directory at a time, each name opened without
// following a link, and the kind read from the directory before the open.
OsResult<UniqueFd> open_by_walk(const UniqueFd& root, const std::filesystem::path& relative) {
  UniqueFd directory;
  const UniqueFd* current = &root;
  for (const auto& name : relative.parent_path()) {
    auto next = open_directory_at(*current, name.native());
    if (!next) return std::unexpected(next.error());
    directory = std::move(*next);
    current = &directory;
  }
  const std::string name = relative.filename().native();
  auto info = entry_info_at(*current, name);
  if (!info) return std::unexpected(info.error());
  if (auto regular = require_regular_kind(info->kind); !regular) return std::unexpected(regular.error());
  return open_regular_file_at(*current, name);
}

}  // namespace

OsResult<UniqueFd> open_regular_file_beneath(const UniqueFd& root, const std::filesystem::path& relative) {
  // A handle without access rights first: it opens nothing for I/O, so a
  // FIFO or device found here is refused without ever being opened.
  auto probe = open_beneath(root, relative, O_PATH);
  if (!probe) return open_by_walk(root, relative);
  if (!*probe) return std::unexpected(probe->error());
  if (auto regular = checked_regular(std::move(**probe)); !regular) return std::unexpected(regular.error());
  // The entry may be swapped between the two opens; the read open is
  // non-blocking and its kind checked again, so a swap cannot hang us.
  auto file = open_beneath(root, relative, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!file) return open_by_walk(root, relative);
  if (!*file) return std::unexpected(file->error());
  return checked_regular(std::move(**file));
}

}  // namespace velmora::platform
