#include "platform/job_keeper/keeper_program_linux.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <optional>

#include "platform/basics/environment.hpp"
#include "platform/basics/host.hpp"
#include "platform/basics/os_error.hpp"
#include "platform/files/file_reads.hpp"
#include "platform/files/files.hpp"
#include "platform/files/owners.hpp"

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
  const fs::path place = folder / kJobKeeperPath;
  auto root = open_directory(folder);
  if (!root) return fail("job keeper " + display_path(place) + ": " + root.error().text());
  auto program = open_regular_file_beneath(*root, fs::path(kJobKeeperPath));
  if (!program) return fail("job keeper " + display_path(place) + ": " + program.error().text());
  auto owner = ownership_of(*program);
  if (!owner) return fail("job keeper " + display_path(place) + ": " + owner.error().text());
  if (owner->uid != current_user() && owner->uid != 0)
    return fail("job keeper " + display_path(place) + " belongs to another user (" + user_text(owner->uid) + ")");
  // The desktop runs this program: whoever may write it runs code as this
  // user. Write access for the owner's private group adds nobody (an
  // installation unpacked under umask 002 has it), any other group does.
  if (auto writers = other_writers(*owner))
    return fail("job keeper " + display_path(place) + " may be written by " + *writers + " (mode " +
                mode_text(owner->mode) + ")");
  if ((owner->mode & S_IXUSR) == 0) return fail("job keeper " + display_path(place) + " is not executable");
  return std::move(*program);
}

namespace {

std::mutex held_mutex;
UniqueFd held;
#if VELMORA_TEST_HOOKS
std::optional<fs::path> keeper_folder_for_tests;
#endif

Result<fs::path> keeper_folder() {
#if VELMORA_TEST_HOOKS
  if (keeper_folder_for_tests) return *keeper_folder_for_tests;
#endif
  return executable_folder();
}

}  // namespace

Result<int> held_keeper_program() {
  std::lock_guard lock(held_mutex);
  if (!held) {
    const fs::path folder = TRY(keeper_folder());
    held = TRY(open_keeper_program(folder));
  }
  return held.get();
}

#if VELMORA_TEST_HOOKS
void look_for_keeper_in(std::optional<fs::path> folder) {
  std::lock_guard lock(held_mutex);
  keeper_folder_for_tests = std::move(folder);
  held.reset();
}
#endif

}  // namespace velmora::platform::keeper
