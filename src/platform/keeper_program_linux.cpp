/*
 * Locates the keeper program next to the running executable and opens it only after ownership and
 * permission checks. executable_folder confirms that the path read from /proc still names the
 * running file. open_keeper_program opens the program below a given folder. held_keeper_program
 * joins the two once per process, under a mutex, and keeps the descriptor.
 */
#include "platform/keeper_program_linux.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "platform/environment.hpp"
#include "platform/file_reads.hpp"
#include "platform/files.hpp"
#include "platform/host.hpp"
#include "platform/os_error.hpp"

namespace velmora::platform::keeper {

namespace fs = std::filesystem;

namespace {

// The folder the running executable lies in, checked to hold that very file:
// a path read from /proc names where the file was at start, and an
// executable renamed or replaced since must not lead us to another folder's
// keeper.
Result<fs::path> executable_folder() {
  const fs::path executable = TRY(current_executable_path());
  struct stat running;
  // stat follows /proc/self/exe to the running file, giving the device and inode that the folder's
  // entry must match.
  if (::stat("/proc/self/exe", &running) != 0) return fail(last_os_error_text());
  auto folder = open_directory(executable.parent_path());
  if (!folder) return fail(folder.error().text());
  auto entry = entry_info_at(*folder, executable.filename().native());
  if (!entry || entry->device != static_cast<std::uint64_t>(running.st_dev) ||
      entry->inode != static_cast<std::uint64_t>(running.st_ino)) {
    return fail("the running executable is no longer at " + display_path(executable));
  }
  return executable.parent_path();
}

}  // namespace

Result<UniqueFd> open_keeper_program(const fs::path& folder) {
  // place is used only in error texts; the open itself goes through the folder descriptor.
  const fs::path place = folder / kJobKeeperPath;
  auto root = open_directory(folder);
  if (!root) return fail("job keeper " + display_path(place) + ": " + root.error().text());
  auto program = open_regular_file_beneath(*root, fs::path(kJobKeeperPath));
  if (!program) return fail("job keeper " + display_path(place) + ": " + program.error().text());
  struct stat info;
  if (::fstat(program->get(), &info) != 0)
    return fail("job keeper " + display_path(place) + ": " + last_os_error_text());
  // Any owner other than the effective user or root is refused.
  if (info.st_uid != ::geteuid() && info.st_uid != 0)
    return fail("job keeper " + display_path(place) + " belongs to another user");
  // Any group or other write bit refuses the file; of the execute bits, only the owner's is
  // checked.
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return fail("job keeper " + display_path(place) + " may be written by others");
  if ((info.st_mode & S_IXUSR) == 0) return fail("job keeper " + display_path(place) + " is not executable");
  return std::move(*program);
}

Result<int> held_keeper_program() {
  static std::mutex mutex;
  static UniqueFd held;
  std::lock_guard lock(mutex);
  // held stays empty after a failure, so the next call tries again; once set, it is never
  // reopened.
  if (!held) {
    const fs::path folder = TRY(executable_folder());
    held = TRY(open_keeper_program(folder));
  }
  return held.get();
}

}  // namespace velmora::platform::keeper
