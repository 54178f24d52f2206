#include "platform/named_guard.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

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

// Points XDG_RUNTIME_DIR at `folder` for one scope.
class RuntimeFolder {
 public:
  explicit RuntimeFolder(const std::string& folder) {
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) saved_ = old;
    ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
  }
  ~RuntimeFolder() {
    if (saved_)
      ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
    else
      ::unsetenv("XDG_RUNTIME_DIR");
  }

 private:
  std::optional<std::string> saved_;
};

std::string make_folder(const std::string& tag) {
  std::string path = "/tmp/velmora-guard-" + tag + "-XXXXXX";
  return ::mkdtemp(path.data()) ? path : std::string();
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
  const std::string folder = make_folder("own");
  ASSERT_FALSE(folder.empty());
  RuntimeFolder runtime(folder);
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
  std::filesystem::remove_all(folder);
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
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    ::unsetenv("XDG_RUNTIME_DIR");
    char byte = 0;
    if (::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0) {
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
