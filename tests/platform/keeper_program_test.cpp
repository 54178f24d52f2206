#include "platform/job_keeper/keeper_program_linux.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/basics/host.hpp"
#include "platform/job_keeper/job_keeper_linux.hpp"

namespace velmora::platform::keeper {
namespace {

namespace fs = std::filesystem;

// A folder standing in for the running executable's, removed afterwards.
struct Folder {
  fs::path root = fs::temp_directory_path() / ("velmora-keeper-" + std::to_string(::getpid()));
  fs::path place = root / kJobKeeperPath;
  Folder() {
    fs::remove_all(root);
    fs::create_directories(place.parent_path());
  }
  ~Folder() { fs::remove_all(root); }
  void program(fs::perms mode) {
    std::ofstream(place) << "#!/bin/sh\n";
    fs::permissions(place, mode, fs::perm_options::replace);
  }
};

constexpr fs::perms kOwnProgram = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec;

TEST(KeeperProgram, OnlyOurOwnUnwritableProgramAtItsPlaceIsOpened) {
  struct Case {
    const char* name;
    std::function<void(Folder&)> lay_out;
    bool opens;
  } cases[] = {
      {"our executable file", [](Folder& f) { f.program(kOwnProgram); }, true},
      {"missing", [](Folder&) {}, false},
      {"a link to an executable file",
       [](Folder& f) {
         f.program(kOwnProgram);
         fs::rename(f.place, f.root / "elsewhere");
         fs::create_symlink(f.root / "elsewhere", f.place);
       },
       false},
      {"its folder a link",
       [](Folder& f) {
         const fs::path real = f.root / "real-bin";
         fs::rename(f.place.parent_path(), real);
         fs::create_symlink(real, f.place.parent_path());
         std::ofstream(real / f.place.filename()) << "#!/bin/sh\n";
         fs::permissions(real / f.place.filename(), kOwnProgram, fs::perm_options::replace);
       },
       false},
      {"a folder", [](Folder& f) { fs::create_directory(f.place); }, false},
      {"a FIFO", [](Folder& f) { ASSERT_EQ(::mkfifo(f.place.c_str(), 0755), 0); }, false},
      {"writable by anyone", [](Folder& f) { f.program(kOwnProgram | fs::perms::others_write); }, false},
      {"not executable", [](Folder& f) { f.program(fs::perms::owner_read | fs::perms::owner_write); }, false},
      {"another user's",
       [](Folder& f) {
         f.program(kOwnProgram);
         // Only root can give a file away; others meet such a file anyway.
         if (::geteuid() == 0) {
           ASSERT_EQ(::chown(f.place.c_str(), 65534, 65534), 0);
         }
       },
       ::geteuid() != 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Folder folder;
    c.lay_out(folder);
    auto opened = open_keeper_program(folder.root);
    ASSERT_EQ(opened.has_value(), c.opens) << (opened ? "opened" : opened.error());
    if (!opened) {
      EXPECT_NE(opened.error().find(folder.place.string()), std::string::npos) << opened.error();
      continue;
    }
    struct stat held, there;
    ASSERT_EQ(::fstat(opened->get(), &held), 0);
    ASSERT_EQ(::stat(folder.place.c_str(), &there), 0);
    EXPECT_EQ(held.st_ino, there.st_ino);
  }
}

TEST(KeeperProgram, AGroupMayWriteItOnlyWhenTheGroupIsTheOwnersAlone) {
  // An installation unpacked under umask 002 (the default for users with a
  // private group on Debian) gives the keeper write access for its group.
  // For the owner's private group that lets nobody else in; any other group
  // lets its members replace the program the desktop runs. A refusal says
  // which permission is wrong, and the desktop shows it.
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to a group of its choice here";
  struct Case {
    const char* name;
    gid_t group;
    fs::perms extra;
    std::string refusal;  // after the program's path; empty: opened
  } cases[] = {
      {"the owner's private group may write", 0, fs::perms::group_write, ""},
      {"a group with other users may write", 100, fs::perms::group_write,
       " may be written by group 100 (users) (mode 0775)"},
      {"a group of another user's name may write", 65534, fs::perms::group_write,
       " may be written by group 65534 (nogroup) (mode 0775)"},
      {"anyone may write", 0, fs::perms::others_write, " may be written by any user (mode 0757)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Folder folder;
    folder.program(kOwnProgram | c.extra);
    ASSERT_EQ(::chown(folder.place.c_str(), 0, c.group), 0);
    auto opened = open_keeper_program(folder.root);
    if (c.refusal.empty()) {
      EXPECT_TRUE(opened) << opened.error();
    } else {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error(), "job keeper " + folder.place.string() + c.refusal);
    }
  }
}

TEST(KeeperProgram, RefusesWhatItCannotRead) {
  // A keeper program of another release, which an update put in place while
  // an older owner runs, must fail the job rather than misread it.
  auto program = held_keeper_program();
  ASSERT_TRUE(program) << program.error();
  struct Case {
    const char* name;
    std::string protocol;
    int error;
  } cases[] = {
      {"another exchange", "velmora-job-keeper/0", EPROTO},
      {"no plan of the job", kProgramProtocol, EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    std::string name = "job-warden", protocol = c.protocol, roster = kWithoutRoster;
    char* argv[] = {name.data(), protocol.data(), roster.data(), nullptr};
    char* envp[] = {nullptr};
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) exec_keeper_program(*program, {sv[1], -1, -1, -1}, {-1, -1}, argv, envp);
    ::close(sv[1]);
    Message reply{};
    EXPECT_EQ(::recv(sv[0], &reply, sizeof reply, 0), static_cast<ssize_t>(sizeof reply));
    EXPECT_EQ(reply.kind, Kind::job_failed);
    EXPECT_EQ(reply.value, c.error);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
    ::close(sv[0]);
  }
}

}  // namespace
}  // namespace velmora::platform::keeper
