#include "update/context/ownership_lock.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>

#include "context_fixture.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/other_user.hpp"
#include "fixtures/temp_dir.hpp"
#include "platform/basics/os_error.hpp"
#include "platform/basics/test_hooks.hpp"

namespace velmora::update {
namespace {

namespace fs = std::filesystem;
using testing::held_elsewhere;
using velmora::testing::error_text;
using velmora::testing::read_text;
using velmora::testing::TempDir;
using velmora::testing::write_text;

TEST(TakeOwnershipLock, CreatesAnEmptyFileHoldsItsFoldersAndExcludesASecondTaker) {
  TempDir dir;
  const fs::path lock_path = dir / "nested" / ".app.installer.lock";
  fs::create_directories(dir / "nested");
  {
    auto lock = take_ownership_lock(lock_path);
    ASSERT_TRUE(lock) << lock.error();
    EXPECT_EQ(lock->path, lock_path);
    ASSERT_FALSE(lock->ancestors.empty());
    EXPECT_EQ(lock->ancestors.front().path, dir / "nested");
    EXPECT_EQ(lock->ancestors.back().path, fs::path("/"));
    EXPECT_TRUE(lock->merged.empty());
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lock_path)));
    EXPECT_EQ(fs::file_size(lock_path), 0u);
    // The backend and every other child must not inherit the lock.
    EXPECT_TRUE(::fcntl(lock->file.get(), F_GETFD) & FD_CLOEXEC);

    EXPECT_EQ(error_text(take_ownership_lock(lock_path)), held_elsewhere(lock_path));
  }
  // Dropped: the file stays and can be taken again.
  EXPECT_TRUE(fs::exists(lock_path));
  EXPECT_TRUE(take_ownership_lock(lock_path));
}

TEST(TakeOwnershipLock, KeepsTheContentOfAnExistingFile) {
  TempDir dir;
  const fs::path lock_path = dir / "owner.lock";
  write_text(lock_path, "left by an earlier run");
  { ASSERT_TRUE(take_ownership_lock(lock_path)); }
  EXPECT_EQ(read_text(lock_path), "left by an earlier run");
}

TEST(TakeOwnershipLock, RefusesALinkOrAnythingButARegularFile) {
  TempDir dir;
  write_text(dir / "target", "x");
  fs::permissions(dir / "target", fs::perms(0644), fs::perm_options::replace);
  fs::create_directory(dir / "real");
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string error;  // {path} is the lock path
  };
  const Case cases[] = {
      {"link to a file", [&](const fs::path& p) { fs::create_symlink(dir / "target", p); },
       "Reparse update path: {path}"},
      {"dangling link", [&](const fs::path& p) { fs::create_symlink(dir / "nowhere", p); },
       "Reparse update path: {path}"},
      {"directory", [](const fs::path& p) { fs::create_directory(p); },
       "Update ownership unavailable: {path}: Is a directory (os error 21)"},
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "Update ownership unavailable: {path}: Not a regular file"},
      {"hard link to a file", [&](const fs::path& p) { fs::create_hard_link(dir / "target", p); },
       "Update ownership unavailable: {path}: a file with 2 names (hard links), not a lock file of its own"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path lock_path = dir / ("." + c.name + ".lock");
    c.make(lock_path);
    std::string expected = c.error;
    expected.replace(expected.find("{path}"), 6, lock_path.string());
    EXPECT_EQ(error_text(take_ownership_lock(lock_path)), expected);
    // Nothing was created or followed: the link's target is untouched.
    EXPECT_EQ(read_text(dir / "target"), "x");
    EXPECT_EQ(fs::status(dir / "target").permissions(), fs::perms(0644));
  }

  // A link among the folders above the lock file is refused by name.
  fs::create_directory_symlink(dir / "real", dir / "via");
  EXPECT_EQ(error_text(take_ownership_lock(dir / "via" / ".x.lock")), "Reparse update path: " + (dir / "via").string());
  EXPECT_FALSE(fs::exists(dir / "real" / ".x.lock"));
}

// A process that opens a file for reading, locks it now or when asked, and
// keeps it open until the end of the scope, as a running program would.
// `become` runs first in it, to make it another user's process.
class OpenElsewhere {
 public:
  OpenElsewhere(const fs::path& path, bool lock_now, const std::function<bool()>& become = {}) {
    int ready[2], asked[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(asked, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      if (become && !become()) ::_exit(1);
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      char result = fd >= 0 && (!lock_now || ::flock(fd, LOCK_EX | LOCK_NB) == 0) ? 'y' : 'n';
      (void)!::write(ready[1], &result, 1);
      char request = 0;
      if (::read(asked[0], &request, 1) == 1) {
        result = ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
        (void)!::write(ready[1], &result, 1);
        ::pause();
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(asked[0]);
    ready_ = ready[0];
    asked_ = asked[1];
    char result = 0;
    opened_ = ::read(ready_, &result, 1) == 1 && result == 'y';
  }
  ~OpenElsewhere() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(ready_);
    ::close(asked_);
  }
  OpenElsewhere(const OpenElsewhere&) = delete;
  OpenElsewhere& operator=(const OpenElsewhere&) = delete;

  bool opened() const { return opened_; }
  pid_t pid() const { return pid_; }
  // Locks the file through the descriptor it opened; whether that worked.
  bool lock() {
    char request = 'l', result = 0;
    return ::write(asked_, &request, 1) == 1 && ::read(ready_, &result, 1) == 1 && result == 'y';
  }

 private:
  pid_t pid_ = -1;
  int ready_ = -1, asked_ = -1;
  bool opened_ = false;
};

// The mode of `path` and whether it is still the file `before` was, as
// "replaced, mode 0600".
std::string file_state(const fs::path& path, const struct stat& before) {
  struct stat after {};
  if (::stat(path.c_str(), &after) != 0) return "gone";
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", after.st_mode & 07777);
  return std::string(after.st_ino != before.st_ino ? "replaced" : "kept") + ", mode " + mode;
}

// A lock file an older release left open to others, owned by `owner`, in a
// folder that user may write.
struct OlderLockFile {
  explicit OlderLockFile(uid_t owner, const std::string& content = "older release") {
    fs::permissions(dir.path(), fs::perms(0755), fs::perm_options::replace);
    write_text(path, content);
    fs::permissions(path, fs::perms(0644), fs::perm_options::replace);
    if (owner != ::geteuid() &&
        (::chown(dir.path().c_str(), owner, owner) != 0 || ::chown(path.c_str(), owner, owner) != 0))
      ADD_FAILURE() << "cannot give the lock file to user " << owner;
    ::stat(path.c_str(), &before);
  }
  TempDir dir;
  fs::path path = dir / ".data.desktop.lock";
  struct stat before {};
};

TEST(TakeOwnershipLock, ALockFileOthersCouldOpenIsReplacedUnlessAProcessOfThisUserHasIt) {
  // An older release left its lock files readable by everyone. Another
  // user's descriptor on such a file is enough to hold the lock, now or
  // after this program lets go of it, so the file is replaced by a fresh
  // private one; a process of this user that has it open may be a running
  // instance of that release, so then the file stays as it is.
  enum class Who { nobody, other_user, this_user };
  struct Case {
    std::string name;
    Who who;
    bool locked;
    bool taken;
    bool replaced;
  };
  const Case cases[] = {
      {"nobody has it open", Who::nobody, false, true, true},
      {"another user holds it", Who::other_user, true, true, true},
      {"another user has it open and locks it later", Who::other_user, false, true, true},
      {"a process of this user holds it", Who::this_user, true, false, false},
      {"a process of this user has it open", Who::this_user, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.who == Who::other_user && !velmora::testing::can_act_as_other_user()) continue;
    OlderLockFile older(::geteuid());
    const fs::path& lock_path = older.path;
    std::optional<OpenElsewhere> elsewhere;
    if (c.who != Who::nobody) {
      elsewhere.emplace(lock_path, c.locked,
                        c.who == Who::other_user ? velmora::testing::become_other_user : std::function<bool()>());
      ASSERT_TRUE(elsewhere->opened());
    }
    {
      auto lock = take_ownership_lock(lock_path);
      EXPECT_EQ(error_text(lock), c.taken ? "" : held_elsewhere(lock_path));
      // Kept or replaced, a file this start holds is open to no other user.
      EXPECT_EQ(file_state(lock_path, older.before),
                std::string(c.replaced ? "replaced" : "kept") + ", mode " + (c.taken ? "0600" : "0644"));
      EXPECT_EQ(read_text(lock_path), "older release");
      if (c.taken) {
        EXPECT_EQ(error_text(take_ownership_lock(lock_path)), held_elsewhere(lock_path));
      }
    }
    if (!c.replaced || c.locked || c.who != Who::other_user) continue;
    // What the other user holds now is no longer the lock file.
    EXPECT_TRUE(elsewhere->lock());
    EXPECT_TRUE(take_ownership_lock(lock_path));
  }
}

// Whether `pid`'s descriptors, as this process can examine them, show the
// file at `path` open.
bool seen_open_in(pid_t pid, const fs::path& path) {
  struct stat file {};
  if (::stat(path.c_str(), &file) != 0) return false;
  const fs::path folder = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    struct stat target {};
    if (::stat(entry.path().c_str(), &target) == 0 && target.st_dev == file.st_dev && target.st_ino == file.st_ino)
      return true;
  }
  return false;
}

TEST(TakeOwnershipLock, AProcessOfThisUserWhoseDescriptorsAreHiddenKeepsTheFileOnlyWhenItHoldsTheLock) {
  // The system hides a process's descriptors from its own user when the
  // process is not dumpable (ssh-agent, which a desktop login usually runs,
  // or anything that ran a setgid program) or runs under another group
  // (sg). One that merely has the file open is no instance of ours, and
  // beside it a lock file others can open is still replaced; one that holds
  // the lock may be, and the kernel names it as the holder. Root reads every
  // process's descriptors, so the user here is a second one.
  using velmora::testing::kOtherUser;
  using velmora::testing::kSecondUser;
  if (!velmora::testing::can_act_as_other_user()) GTEST_SKIP() << "only root can act as two other users here";
  const std::function<bool()> not_dumpable = [] {
    return velmora::testing::become_user(kSecondUser) && ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
  };
  const std::function<bool()> under_another_group = [] {
    return ::setgroups(0, nullptr) == 0 && ::setresgid(kOtherUser, kOtherUser, kOtherUser) == 0 &&
           ::setresuid(kSecondUser, kSecondUser, kSecondUser) == 0 && ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) == 0;
  };
  struct Case {
    std::string name;
    std::function<bool()> holder;  // empty: nobody holds the file
    bool of_this_user;
    bool replaced;
  };
  const Case cases[] = {
      {"nobody holds the file", {}, false, true},
      {"another user holds the file", velmora::testing::become_other_user, false, true},
      {"a process of this user that is not dumpable holds the file", not_dumpable, true, false},
      {"a process of this user under another group holds the file", under_another_group, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OlderLockFile older(kSecondUser);
    std::optional<OpenElsewhere> holder;
    if (c.holder) {
      holder.emplace(older.path, true, c.holder);
      ASSERT_TRUE(holder->opened());
    }
    const std::string report = velmora::testing::report_as_user(kSecondUser, [&] {
      std::string text;
      if (holder && c.of_this_user && seen_open_in(holder->pid(), older.path)) text += "the holder's files are seen; ";
      // Beside every case runs a process of this user that is not dumpable
      // and holds nothing.
      OpenElsewhere hidden("/", false, [] { return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0; });
      const int opened =
          ::open(("/proc/" + std::to_string(hidden.pid()) + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (!hidden.opened() || opened >= 0 || errno != EACCES) text += "the bystander's descriptors are not hidden; ";
      if (opened >= 0) ::close(opened);
      auto lock = take_ownership_lock(older.path);
      return text + (lock ? std::string("taken") : lock.error()) + ", " + file_state(older.path, older.before) + ", " +
             read_text(older.path);
    });
    EXPECT_EQ(report, c.replaced ? "taken, replaced, mode 0600, older release"
                                 : held_elsewhere(older.path) + ", kept, mode 0644, older release");
  }
}

TEST(TakeOwnershipLock, AReplacementCopiesByReadingWhereTheSystemsCopyIsRefused) {
  // Some FUSE and network file systems, older kernels and system call
  // filters refuse copy_file_range; a failing disk is no such refusal.
  namespace hooks = platform::test_hooks;
  const std::string content(150'000, 'c');  // more than one chunk of reading
  struct Case {
    int error;
    std::string outcome;  // {path}: the lock path
  };
  const Case cases[] = {
      {EOPNOTSUPP, "taken, replaced, mode 0600"},
      {EXDEV, "taken, replaced, mode 0600"},
      {EINVAL, "taken, replaced, mode 0600"},
      {ENOSYS, "taken, replaced, mode 0600"},
      {EPERM, "taken, replaced, mode 0600"},
      {ENOSPC,
       "Update ownership unavailable: {path}: readable by other users (mode 0644), and its replacement "
       ".data.desktop.lock.new cannot be used: No space left on device (os error 28), kept, mode 0644"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::os_error_text(c.error));
    OlderLockFile older(::geteuid(), content);
    hooks::arm_file_fault(hooks::FileFault{hooks::FileOp::write, c.error, 1, false});
    auto lock = take_ownership_lock(older.path);
    EXPECT_GE(hooks::file_ops_counted(hooks::FileOp::write), 1) << "the copy met no refusal";
    hooks::arm_file_fault(std::nullopt);
    std::string expected = c.outcome;
    if (auto at = expected.find("{path}"); at != std::string::npos) expected.replace(at, 6, older.path.string());
    EXPECT_EQ((lock ? std::string("taken") : lock.error()) + ", " + file_state(older.path, older.before), expected);
    EXPECT_TRUE(read_text(older.path) == content) << "the content changed";
    EXPECT_FALSE(fs::exists(older.dir / ".data.desktop.lock.new"));
  }
}

TEST(TakeOwnershipLock, AMissingFolderIsTheSystemText) {
  TempDir dir;
  const fs::path lock_path = dir / "absent" / "owner.lock";
  EXPECT_EQ(error_text(take_ownership_lock(lock_path)),
            "Update ownership unavailable: " + lock_path.string() + ": No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(dir / "absent"));
}

TEST(MergeOwnershipLocks, AppendsTheOtherFilesThenItsFolders) {
  TempDir dir;
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b" / "c");
  const fs::path first = dir / "a" / "1.lock";
  const fs::path second = dir / "b" / "2.lock";
  const fs::path third = dir / "b" / "c" / "3.lock";
  {
    OwnershipLock base = *take_ownership_lock(first);
    OwnershipLock other = *take_ownership_lock(second);
    OwnershipLock inner = *take_ownership_lock(third);
    const std::size_t base_ancestors = base.ancestors.size();
    const std::size_t other_ancestors = other.ancestors.size();
    const std::size_t inner_ancestors = inner.ancestors.size();
    other = merge_ownership_locks(std::move(other), std::move(inner));
    ASSERT_EQ(other.merged.size(), 1u);
    EXPECT_EQ(other.ancestors.size(), other_ancestors + inner_ancestors);

    OwnershipLock merged = merge_ownership_locks(std::move(base), std::move(other));
    EXPECT_EQ(merged.path, first);
    ASSERT_EQ(merged.merged.size(), 2u);
    EXPECT_EQ(merged.merged[0].path, second);
    EXPECT_EQ(merged.merged[1].path, third);
    ASSERT_EQ(merged.ancestors.size(), base_ancestors + other_ancestors + inner_ancestors);
    EXPECT_EQ(merged.ancestors[0].path, dir / "a");
    EXPECT_EQ(merged.ancestors[base_ancestors].path, dir / "b");
    EXPECT_EQ(merged.ancestors[base_ancestors + other_ancestors].path, dir / "b" / "c");
    // Every merged file is still held.
    for (const fs::path& path : {first, second, third})
      EXPECT_EQ(error_text(take_ownership_lock(path)), held_elsewhere(path));
  }
  // Dropping the merged lock releases all three.
  for (const fs::path& path : {first, second, third}) EXPECT_TRUE(take_ownership_lock(path)) << path;
}

TEST(LockProfileDir, LocksTheDesktopFileBesideTheFolder) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  fs::create_directory(root / "existing");
  fs::create_directory(root / "real");
  fs::create_directory_symlink(root / "real", root / "linked");
  struct Case {
    std::string name;
    fs::path profile;
    std::string error;  // empty: locked at `lock`
    fs::path lock;
  };
  const Case cases[] = {
      {"existing folder", root / "existing", "", root / ".existing.desktop.lock"},
      {"missing folder", root / "local.zelko.gui", "", root / ".local.zelko.gui.desktop.lock"},
      {"trailing separator", root / "existing" / "", "", root / ".existing.desktop.lock"},
      {"missing parent", root / "absent" / "profile", "No such file or directory (os error 2)", {}},
      {"folder behind a link", root / "linked", "Reparse update path: " + (root / "linked").string(), {}},
      {"link above the folder", root / "linked" / "x", "Reparse update path: " + (root / "linked").string(), {}},
      {"name that is not UTF-8", root / "bad\xff", "Non-Unicode profile", {}},
      {"the root", "/", "No profile parent", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto lock = lock_profile_dir(c.profile);
    EXPECT_EQ(error_text(lock), c.error);
    if (!lock) continue;
    EXPECT_EQ(lock->path, c.lock);
    EXPECT_TRUE(fs::is_regular_file(c.lock));
    EXPECT_EQ(error_text(lock_profile_dir(c.profile)), held_elsewhere(c.lock));
  }
  EXPECT_FALSE(fs::exists(root / "local.zelko.gui"));
  EXPECT_FALSE(fs::exists(root / "real" / ".x.desktop.lock"));
}

}  // namespace
}  // namespace velmora::update
