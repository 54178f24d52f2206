#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/basics/os_error.hpp"
#include "platform/basics/test_hooks.hpp"
#include "platform/files/files.hpp"
#include "platform/files/lock_file.hpp"
#include "platform/files/named_guard.hpp"
#include "platform/files/owners.hpp"

namespace velmora::platform {
namespace {

// The bound names always had (an abstract socket's name), kept so that a
// name accepted once is accepted everywhere.
constexpr std::size_t kMaxNameLength = 107;

std::unexpected<NamedGuardFailure> failure(NamedGuardFailure::Kind kind, int code) {
  return std::unexpected(NamedGuardFailure{kind, os_error_text(code)});
}

// The folder of guards, below the user's home as a folder of state. Never a
// fixed name in a folder that other users can write, such as /tmp: whoever
// made that name first would own it.
constexpr const char* kGuardFolderName = "velmora-guards";

// Why the open folder `dir` cannot hold guards, or nothing when only this
// user owns it and only this user may enter it: then nobody else can place,
// hold or remove an entry in it, so no other user can take a name.
std::optional<std::string> unfit_reason(const UniqueFd& dir) {
  auto owner = ownership_of(dir);
  if (!owner) return owner.error().text();
  if (owner->uid != current_user()) return not_ours_text(owner->uid);
  if (owner->mode != 0700) return "mode " + mode_text(owner->mode) + ", not 0700";
  return std::nullopt;
}

// Opens `name` in `at` as a folder, never through a link, and keeps it only
// when it is private to this user; else why not.
std::expected<UniqueFd, std::string> open_private_folder(int at, const char* name) {
  struct stat entry {};
  if (::fstatat(at, name, &entry, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(last_os_error_text());
  if (S_ISLNK(entry.st_mode)) return std::unexpected("a symbolic link, not a folder");
  if (!S_ISDIR(entry.st_mode)) return std::unexpected("not a folder");
  UniqueFd dir(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return std::unexpected(last_os_error_text());
  if (auto reason = unfit_reason(dir)) return std::unexpected(*reason);
  return dir;
}

// The user's home as the user database gives it, so that every start of
// this user meets at the same guards whatever its environment: a desktop
// session, su, ssh and cron differ in XDG_RUNTIME_DIR and may differ in
// XDG_STATE_HOME and HOME, not in the user's entry.
std::optional<std::filesystem::path> database_home() {
#if VELMORA_TEST_HOOKS
  if (const char* home = std::getenv(test_hooks::kGuardHomeVariable); home && home[0] == '/')
    return std::filesystem::path(home);
#endif
  if (auto home = home_of(current_user())) return std::filesystem::path(*home);
  return std::nullopt;
}

// An absolute path from the environment variable `name`; relative values
// are ignored, as the base directory convention asks.
std::optional<std::filesystem::path> environment_path(const char* name) {
  if (const char* value = std::getenv(name); value && value[0] == '/') return std::filesystem::path(value);
  return std::nullopt;
}

// The folder of state below `home`, where the base directory convention
// puts it.
std::filesystem::path state_folder_of(const std::filesystem::path& home) { return home / ".local" / "state"; }

struct GuardFolder {
  UniqueFd dir;
  std::filesystem::path path;
};

// Why no guard folder was had: the place could not hold one (it could not be
// made or opened there, with the system's error), or one is there that is
// unfit to use (no error).
struct GuardFolderProblem {
  int error = 0;
  std::string text;  // names the folder and why
};

// Whether the place cannot hold a guard folder because it does not exist or
// this user may not write there, which a folder of the start's own
// environment may stand in for. Any other failure (a full disk or quota,
// an I/O error, a link loop, a file in the way) is a fault of the place
// that passes: standing in for it would send starts before and after it to
// different guards.
bool place_cannot_hold(const GuardFolderProblem& problem) {
  const int error = problem.error;
  return error == ENOENT || error == EACCES || error == EPERM || error == EROFS;
}

// The guard folder below the state folder `base`, made on first use.
std::expected<GuardFolder, GuardFolderProblem> own_guard_folder(const std::filesystem::path& base) {
  auto failed = [](const std::filesystem::path& path, int error) {
    return std::unexpected(
        GuardFolderProblem{error, "guard folder " + display_path(path) + ": " + os_error_text(error)});
  };
  std::error_code error;
  std::filesystem::create_directories(base, error);
  if (error) return failed(base, error.value());
  UniqueFd parent(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return failed(base, errno);
  const auto path = base / kGuardFolderName;
  const int injected = VELMORA_FILE_FAULT(make_directory);
  if ((injected != 0 ? (errno = injected, -1) : ::mkdirat(parent.get(), kGuardFolderName, 0700)) != 0 &&
      errno != EEXIST)
    return failed(path, errno);
  auto dir = open_private_folder(parent.get(), kGuardFolderName);
  if (!dir) return std::unexpected(GuardFolderProblem{0, "guard folder " + display_path(path) + ": " + dir.error()});
  return GuardFolder{std::move(*dir), path};
}

// The guard folder below the user's home from the user database. An unfit
// one (someone else's, a link, open to others) is refused rather than used,
// and so is one the home fails to hold for any reason but that it does not
// exist or this user may not write there. Only then does a private folder
// of this start's own environment serve: the runtime folder, else the state
// folder below HOME, each only when this user alone owns and enters it.
// Where the database gives no home (no entry, or a directory service that
// does not answer), HOME, normally that same home, comes first. Starts in
// environments that differ there then miss each other, which beats
// refusing every start. A refusal names each folder tried and why.
std::expected<GuardFolder, std::string> guard_folder() {
  std::string refused;
  auto note = [&](const std::string& why) { refused += (refused.empty() ? "" : "; ") + why; };
  const auto home_base = database_home().transform(state_folder_of);
  const auto home_state = environment_path("HOME").transform(state_folder_of);
  // A state folder that holds the guards, or the refusal that ends the
  // search; nothing when the search goes on.
  auto below = [&](const std::filesystem::path& base) -> std::optional<std::expected<GuardFolder, std::string>> {
    auto folder = own_guard_folder(base);
    if (folder) return std::move(*folder);
    note(folder.error().text);
    if (place_cannot_hold(folder.error())) return std::nullopt;
    return std::unexpected(refused);
  };
  auto in_runtime_folder = [&]() -> std::optional<GuardFolder> {
    const auto runtime = environment_path("XDG_RUNTIME_DIR");
    if (!runtime) return std::nullopt;
    auto dir = open_private_folder(AT_FDCWD, runtime->c_str());
    if (dir) return GuardFolder{std::move(*dir), *runtime};
    note("runtime folder " + display_path(*runtime) + ": " + dir.error());
    return std::nullopt;
  };
  if (home_base) {
    if (auto found = below(*home_base)) return std::move(*found);
  } else {
    note("no home folder for user " + user_text(current_user()) + " in the user database");
    if (home_state) {
      if (auto found = below(*home_state)) return std::move(*found);
    }
  }
  if (auto runtime = in_runtime_folder()) return std::move(*runtime);
  if (home_base && home_state && home_state != home_base) {
    if (auto found = below(*home_state)) return std::move(*found);
  }
  return std::unexpected(refused);
}

}  // namespace

std::expected<NamedGuard, NamedGuardFailure> claim_named_guard(std::string_view name) {
  using Kind = NamedGuardFailure::Kind;
  if (name.empty() || name.size() > kMaxNameLength) return failure(Kind::unavailable, ENAMETOOLONG);
  auto folder = guard_folder();
  if (!folder) return std::unexpected(NamedGuardFailure{Kind::unavailable, folder.error()});
  // In a private folder only this user can have left an entry that is not a
  // lock file (a socket of an older build, a link): it is stale, not a claim.
  if (auto existing = entry_info_at(folder->dir, name);
      existing && existing->kind != EntryKind::regular && existing->kind != EntryKind::directory)
    (void)unlink_file_at(folder->dir, name);
  auto lock = open_exclusive_lock_at(folder->dir, name);
  if (!lock) {
    const int code = lock.error().code;
    if (code == 0)
      return std::unexpected(NamedGuardFailure{
          Kind::unavailable,
          "guard file " + display_path(folder->path / std::string(name)) + ": " + lock.error().message});
    return failure(code == EWOULDBLOCK ? Kind::held : Kind::unavailable, code);
  }
  return NamedGuard{std::move(*lock)};
}

}  // namespace velmora::platform
