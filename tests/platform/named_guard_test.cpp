#include "platform/files/named_guard.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/other_user.hpp"
#include "platform/basics/os_error.hpp"
#include "platform/basics/test_hooks.hpp"
#include "platform/files/owners.hpp"

namespace velmora::platform {
namespace {

std::string unique_name(const std::string& tag) {
  return "velmora-guard-test-" + tag + "-" + std::to_string(::getpid());
}

TEST(NamedGuard, OneHolderAtATimeAndTheNameIsFreeAgainAfterRelease) {
  const std::string name = unique_name("cycle");
  auto first = claim_named_guard(name);
  ASSERT_TRUE(first) << first.error().text;

  auto second = claim_named_guard(name);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, NamedGuardFailure::Kind::held);
  EXPECT_NE(second.error().text.find("os error"), std::string::npos);

  // Another name is independent.
  auto other = claim_named_guard(name + "-other");
  EXPECT_TRUE(other);

  first->socket.reset();
  auto third = claim_named_guard(name);
  EXPECT_TRUE(third) << third.error().text;
}

TEST(NamedGuard, AKilledHolderReleasesTheName) {
  const std::string name = unique_name("killed");
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto held = claim_named_guard(name);
    char byte = held ? 1 : 0;
    (void)!::write(ready[1], &byte, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(byte, 1);

  auto while_held = claim_named_guard(name);
  EXPECT_FALSE(while_held);

  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  auto after = claim_named_guard(name);
  EXPECT_TRUE(after) << after.error().text;
}

// Sets (or with nothing, unsets) an environment variable for one scope.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedVariable() {
    if (saved_)
      ::setenv(name_, saved_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// Points XDG_RUNTIME_DIR at `folder` for one scope.
class RuntimeFolder : public ScopedVariable {
 public:
  explicit RuntimeFolder(const std::optional<std::string>& folder) : ScopedVariable("XDG_RUNTIME_DIR", folder) {}
};

// Puts the guards below `home` for one scope, as if it were the user's home
// (with nothing, the user's home from the user database).
class GuardHome : public ScopedVariable {
 public:
  explicit GuardHome(const std::optional<std::string>& home) : ScopedVariable(test_hooks::kGuardHomeVariable, home) {}
};

std::string make_folder(const std::string& tag) {
  std::string path = "/tmp/velmora-guard-" + tag + "-XXXXXX";
  return ::mkdtemp(path.data()) ? path : std::string();
}

// The folder of guards below `home`, as a claim would make it.
std::string make_guard_folder(const std::string& home) {
  const std::string folder = home + "/.local/state/velmora-guards";
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  return folder;
}

// Leaves a socket file at `path` that nothing listens on any more.
bool plant_stale_socket(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) ::close(fd);
  return bound;
}

TEST(NamedGuard, StaleEntriesInTheUsersOwnFolderDoNotBlockAClaim) {
  const std::string home = make_folder("own");
  ASSERT_FALSE(home.empty());
  GuardHome guard_home(home);
  const std::string folder = make_guard_folder(home);
  const std::string socket_name = unique_name("stale-socket");
  const std::string file_name = unique_name("stale-file");
  ASSERT_TRUE(plant_stale_socket(folder + "/" + socket_name));
  { std::ofstream(folder + "/" + file_name) << "left over"; }
  for (const std::string& name : {socket_name, file_name}) {
    SCOPED_TRACE(name);
    auto first = claim_named_guard(name);
    ASSERT_TRUE(first) << first.error().text;
    auto second = claim_named_guard(name);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, NamedGuardFailure::Kind::held);
  }
  std::filesystem::remove_all(home);
}

TEST(NamedGuard, AGuardFileWithAnotherNameIsRefusedByNameAndLeftAlone) {
  const std::string home = make_folder("linked");
  ASSERT_FALSE(home.empty());
  GuardHome guard_home(home);
  const std::string folder = make_guard_folder(home);
  const std::string document = home + "/document";
  { std::ofstream(document) << "a document"; }
  ASSERT_EQ(::chmod(document.c_str(), 0644), 0);
  const std::string name = unique_name("linked");
  ASSERT_EQ(::link(document.c_str(), (folder + "/" + name).c_str()), 0);
  auto claim = claim_named_guard(name);
  ASSERT_FALSE(claim);
  EXPECT_EQ(claim.error().kind, NamedGuardFailure::Kind::unavailable);
  EXPECT_EQ(claim.error().text,
            "guard file " + folder + "/" + name + ": a file with 2 names (hard links), not a lock file of its own");
  struct stat after {};
  ASSERT_EQ(::stat(document.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0644u);
  EXPECT_EQ(after.st_nlink, 2u);
  std::filesystem::remove_all(home);
}

TEST(NamedGuard, ANameHeldInAFolderOthersCanReachDoesNotBlockAClaim) {
  // Each folder is one another user could have filled: open to everyone, or
  // owned by someone else (only root can make one of those here), or a link.
  // The same name is planted and locked there; the claim must not use it.
  struct Unfit {
    const char* name;
    mode_t mode;
    bool foreign_owner;
    bool as_link;
  };
  const Unfit cases[] = {
      {"open to everyone", 0777, false, false},
      {"owned by another user", 0700, true, false},
      {"a link to a private folder", 0700, false, true},
  };
  for (const auto& unfit : cases) {
    SCOPED_TRACE(unfit.name);
    if (unfit.foreign_owner && ::geteuid() != 0) continue;
    const std::string folder = make_folder("unfit");
    ASSERT_FALSE(folder.empty());
    ASSERT_EQ(::chmod(folder.c_str(), unfit.mode), 0);
    const std::string name = unique_name("planted");
    int planted = ::open((folder + "/" + name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(planted, 0);
    ASSERT_EQ(::flock(planted, LOCK_EX | LOCK_NB), 0);
    if (unfit.foreign_owner) {
      ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    }
    std::string runtime_path = folder;
    if (unfit.as_link) {
      runtime_path = folder + "-link";
      ASSERT_EQ(::symlink(folder.c_str(), runtime_path.c_str()), 0);
    }
    {
      RuntimeFolder runtime(runtime_path);
      auto claim = claim_named_guard(name);
      ASSERT_TRUE(claim) << claim.error().text;
      auto again = claim_named_guard(name);
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().kind, NamedGuardFailure::Kind::held);
    }
    ::close(planted);
    if (unfit.as_link) ::unlink(runtime_path.c_str());
    std::filesystem::remove_all(folder);
  }
}

TEST(NamedGuard, AnotherUsersHolderDoesNotBlockThisUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can act as another user here";
  const std::string name = unique_name("foreign");
  // Each user has a home of its own.
  const std::string mine_home = make_folder("mine-home");
  const std::string other_home = make_folder("other-home");
  ASSERT_FALSE(mine_home.empty() || other_home.empty());
  ASSERT_EQ(::chown(other_home.c_str(), 65534, 65534), 0);
  GuardHome home(mine_home);
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    ::setenv(test_hooks::kGuardHomeVariable, other_home.c_str(), 1);
    char byte = 0;
    if (velmora::testing::become_other_user()) {
      auto held = claim_named_guard(name);
      byte = held ? 1 : 0;
      (void)!::write(ready[1], &byte, 1);
      ::pause();
    }
    (void)!::write(ready[1], &byte, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(byte, 1) << "the other user could not claim the name for itself";
  {
    auto mine = claim_named_guard(name);
    EXPECT_TRUE(mine) << mine.error().text;
  }
  ::kill(other, SIGKILL);
  int status = 0;
  ::waitpid(other, &status, 0);
  std::filesystem::remove_all(mine_home);
  std::filesystem::remove_all(other_home);
}

// The guard file `name` that `claim` holds lies in `folder`, which only this
// user owns and enters, and only this user can open the file.
void expect_held_in_private_folder(const NamedGuard& claim, const std::string& folder, const std::string& name) {
  struct stat info {};
  ASSERT_EQ(::lstat(folder.c_str(), &info), 0) << folder;
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_uid, ::geteuid());
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  struct stat held {
  }, there{};
  ASSERT_EQ(::fstat(claim.socket.get(), &held), 0);
  ASSERT_EQ(::lstat((folder + "/" + name).c_str(), &there), 0);
  EXPECT_EQ(held.st_ino, there.st_ino);
  EXPECT_EQ(there.st_mode & 07777, 0600u);
}

TEST(NamedGuard, EveryEnvironmentOfTheUserMeetsBelowTheHomeOfTheUserDatabase) {
  // A desktop session has a runtime folder, su, ssh and cron have none, and
  // each may have its own XDG_STATE_HOME or HOME: a claim made in one must
  // hold off a claim made in another.
  const std::string base = make_folder("environments");
  ASSERT_FALSE(base.empty());
  GuardHome database_home(std::nullopt);
  const auto home = home_of(::geteuid());
  ASSERT_TRUE(home) << "this user has no home in the user database";
  const std::string name = unique_name("environments");
  std::optional<NamedGuard> claim;
  for (const std::string environment : {"session", "ssh"}) {
    SCOPED_TRACE(environment);
    const std::string own = base + "/" + environment;
    ASSERT_EQ(::mkdir(own.c_str(), 0700), 0);
    RuntimeFolder runtime(environment == "session" ? std::optional<std::string>(own) : std::nullopt);
    ScopedVariable state("XDG_STATE_HOME", own);
    ScopedVariable home_variable("HOME", own);
    auto attempt = claim_named_guard(name);
    if (!claim) {
      ASSERT_TRUE(attempt) << attempt.error().text;
      expect_held_in_private_folder(*attempt, *home + "/.local/state/velmora-guards", name);
      claim = std::move(*attempt);
      continue;
    }
    ASSERT_FALSE(attempt);
    EXPECT_EQ(attempt.error().kind, NamedGuardFailure::Kind::held);
  }
  claim.reset();
  std::filesystem::remove(*home + "/.local/state/velmora-guards/" + name);
  std::filesystem::remove_all(base);
}

TEST(NamedGuard, AGuardFolderThatCannotBeUsedIsNamedWithTheReason) {
  // What another user (or a mistake) may have left where the guard folder
  // goes; nothing there is used, changed or followed, and the refusal says
  // which folder and why.
  struct Planted {
    const char* name;
    std::function<void(const std::string& at, const std::string& base)> plant;
    std::string reason;
    bool as_root_only;
  };
  const Planted cases[] = {
      {"another user's folder",
       [](const std::string& at, const std::string&) {
         ASSERT_EQ(::mkdir(at.c_str(), 0700), 0);
         ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
       },
       "owned by user 65534", true},
      {"a folder open to everyone",
       [](const std::string& at, const std::string&) {
         ASSERT_EQ(::mkdir(at.c_str(), 0700), 0);
         ASSERT_EQ(::chmod(at.c_str(), 0777), 0);
       },
       "mode 0777, not 0700", false},
      {"a file", [](const std::string& at, const std::string&) { std::ofstream(at) << "x"; }, "not a folder", false},
      {"a link to a private folder",
       [](const std::string& at, const std::string& base) {
         ASSERT_EQ(::mkdir((base + "/private").c_str(), 0700), 0);
         ASSERT_EQ(::symlink((base + "/private").c_str(), at.c_str()), 0);
       },
       "a symbolic link, not a folder", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.as_root_only && ::geteuid() != 0) continue;
    const std::string base = make_folder("planted");
    ASSERT_FALSE(base.empty());
    GuardHome home(base);
    std::filesystem::create_directories(base + "/.local/state");
    const std::string at = base + "/.local/state/velmora-guards";
    c.plant(at, base);
    const std::string name = unique_name("planted");
    auto claim = claim_named_guard(name);
    ASSERT_FALSE(claim);
    EXPECT_EQ(claim.error().kind, NamedGuardFailure::Kind::unavailable);
    const std::string expected = "guard folder " + at + ": " + c.reason;
    EXPECT_EQ(claim.error().text.substr(0, expected.size()), expected) << claim.error().text;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(at + "/" + name)));
    EXPECT_FALSE(std::filesystem::exists(base + "/private/" + name));
    std::filesystem::remove_all(base);
  }
}

// Which of `folders` holds the guard file of `claim` under `name`.
std::string folder_holding(const NamedGuard& claim, const std::string& name, const std::vector<std::string>& folders) {
  struct stat held {};
  if (::fstat(claim.socket.get(), &held) != 0) return "no guard file";
  for (const std::string& folder : folders) {
    struct stat there {};
    if (::lstat((folder + "/" + name).c_str(), &there) == 0 && held.st_ino == there.st_ino) return folder;
  }
  return "held nowhere looked at";
}

TEST(NamedGuard, WhereTheHomeCannotHoldTheFolderAPrivateFolderOfTheEnvironmentServes) {
  // A user made without a home (useradd without -m) has one in the user
  // database that does not exist and that it may not make. The user here is
  // another one, whose home stands in a folder of root's; it has no entry
  // in the user database at all, which is what a directory service that
  // does not answer looks like too.
  using velmora::testing::kSecondUser;
  if (!velmora::testing::can_act_as_other_user()) GTEST_SKIP() << "only root can act as another user here";
  if (home_of(kSecondUser)) GTEST_SKIP() << "user " << kSecondUser << " has a home in the user database here";
  const std::string base = make_folder("no-home");
  ASSERT_FALSE(base.empty());
  ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
  const std::string missing_home = base + "/missing-home";
  const std::string runtime = base + "/runtime", home = base + "/home";
  const std::string home_guards = home + "/.local/state/velmora-guards";
  struct Case {
    const char* name;
    bool in_database;     // the database gives the missing home, else no home
    mode_t runtime_mode;  // 0: XDG_RUNTIME_DIR not set
    bool home_set;
    std::string outcome;  // the folder that holds the guard, or the refusal
  };
  const Case cases[] = {
      {"a private runtime folder", true, 0700, true, runtime},
      {"no runtime folder", true, 0, true, home_guards},
      {"a runtime folder open to everyone", true, 0777, true, home_guards},
      {"nothing in the environment", true, 0, false,
       "guard folder " + missing_home + "/.local/state: Permission denied (os error 13)"},
      // HOME is normally the home the database would give: it comes first.
      {"no home in the database", false, 0700, true, home_guards},
      {"no home in the database nor in the environment", false, 0700, false, runtime},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& folder : {runtime, home}) {
      std::filesystem::remove_all(folder);
      ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
      ASSERT_EQ(::chown(folder.c_str(), kSecondUser, kSecondUser), 0);
    }
    if (c.runtime_mode != 0) {
      ASSERT_EQ(::chmod(runtime.c_str(), c.runtime_mode), 0);
    }
    const std::string name = unique_name("no-home");
    const std::string report = velmora::testing::report_as_user(kSecondUser, [&] {
      if (c.in_database)
        ::setenv(test_hooks::kGuardHomeVariable, missing_home.c_str(), 1);
      else
        ::unsetenv(test_hooks::kGuardHomeVariable);
      if (c.runtime_mode != 0)
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
      else
        ::unsetenv("XDG_RUNTIME_DIR");
      if (c.home_set)
        ::setenv("HOME", home.c_str(), 1);
      else
        ::unsetenv("HOME");
      auto claim = claim_named_guard(name);
      if (!claim) return claim.error().text;
      auto again = claim_named_guard(name);
      if (again || again.error().kind != NamedGuardFailure::Kind::held) return std::string("claimed twice");
      return folder_holding(*claim, name, {runtime, home_guards});
    });
    EXPECT_EQ(report, c.outcome);
  }
  std::filesystem::remove_all(base);
}

TEST(NamedGuard, OnlyAHomeThatDoesNotExistOrMayNotBeWrittenGivesWayToTheRuntimeFolder) {
  // Any other failure of the home (a full disk or quota, an I/O error, a
  // link loop, a file in the way) refuses the start: a start after it was
  // mended guards below the home again and would miss one in the runtime
  // folder.
  namespace hooks = test_hooks;
  const std::string base = make_folder("home-errors");
  ASSERT_FALSE(base.empty());
  const std::string runtime = base + "/runtime", home = base + "/home";
  ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
  GuardHome database_home(home);
  RuntimeFolder in_runtime(runtime);
  ScopedVariable no_home("HOME", std::nullopt);
  const std::string guards = home + "/.local/state/velmora-guards";
  const struct {
    int error;
    bool gives_way;
  } cases[] = {
      {ENOENT, true},  {EACCES, true}, {EPERM, true},  {EROFS, true},    {ENOSPC, false},
      {EDQUOT, false}, {EIO, false},   {ELOOP, false}, {ENOTDIR, false},
  };
  for (const auto& [error, gives_way] : cases) {
    SCOPED_TRACE(os_error_text(error));
    const std::string name = unique_name("home-errors-" + std::to_string(error));
    hooks::arm_file_fault(hooks::FileFault{hooks::FileOp::make_directory, error, 1, false});
    auto claim = claim_named_guard(name);
    EXPECT_GE(hooks::file_ops_counted(hooks::FileOp::make_directory), 1) << "the guard folder was not made";
    hooks::arm_file_fault(std::nullopt);
    EXPECT_EQ(claim ? folder_holding(*claim, name, {runtime, guards}) : claim.error().text,
              gives_way ? runtime : "guard folder " + guards + ": " + os_error_text(error));
  }
  std::filesystem::remove_all(base);
}

TEST(NamedGuard, WhatAnotherUserLeavesInTheSharedTemporaryFolderDoesNotBlockAClaim) {
  // Another user could make any name in /tmp first. In a mount namespace of
  // its own, with a /tmp of its own, a child plants each such entry under
  // the names a guard folder there would have and claims.
  if (::geteuid() != 0) GTEST_SKIP() << "only root can plant another user's entries here";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("velmora-test", "/tmp", "tmpfs", 0, nullptr) != 0)
      ::_exit(77);
    ::setenv(test_hooks::kGuardHomeVariable, "/tmp/own-home", 1);
    const std::string uid = std::to_string(::geteuid());
    const std::string planted[] = {"/tmp/velmora-" + uid, "/tmp/velmora-guards", "/tmp/velmora"};
    int step = 1;
    for (const auto& kind : {"folder", "file", "link"}) {
      for (const std::string& at : planted) {
        std::filesystem::remove_all(at);
        if (std::string(kind) == "folder" && ::mkdir(at.c_str(), 0700) != 0) ::_exit(step);
        if (std::string(kind) == "file") std::ofstream(at) << "x";
        if (std::string(kind) == "link" && ::symlink("/", at.c_str()) != 0) ::_exit(step);
        if (::lchown(at.c_str(), 65534, 65534) != 0) ::_exit(step);
      }
      auto claim = claim_named_guard(unique_name("shared-tmp"));
      if (!claim) ::_exit(10 + step);
      ++step;
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace of its own for this test";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1-3: could not plant; 11-13: the claim failed after planting a folder, "
                                       "a file or a link";
}

TEST(NamedGuard, UnusableNamesAreRefusedWithoutAClaim) {
  for (const std::string& name : {std::string(), std::string(200, 'x')}) {
    auto claim = claim_named_guard(name);
    ASSERT_FALSE(claim) << name.size();
    EXPECT_EQ(claim.error().kind, NamedGuardFailure::Kind::unavailable);
  }
}

}  // namespace
}  // namespace velmora::platform
