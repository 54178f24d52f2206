#include "update/context/open_context.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>

#include "context_fixture.hpp"
#include "fixtures/child_report.hpp"
#include "fixtures/committed_link_cases.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/other_user.hpp"
#include "fixtures/temp_dir.hpp"
#include "platform/files/owners.hpp"
#include "signing/key.hpp"
#include "signing/legacy.hpp"
#include "signing/material.hpp"
#include "signing/release.hpp"
#include "update/context/ownership_lock.hpp"
#include "update/verification/verified_target.hpp"
#include "update_state/records/state_files.hpp"

namespace velmora::update {
namespace {

namespace fs = std::filesystem;
using testing::held_elsewhere;
using testing::kBootstrapHash;
using testing::valid_trust;
using velmora::testing::error_text;
using velmora::testing::TempDir;
using velmora::testing::write_text;

// An installation folder and a data directory below one canonical temporary
// folder; the data directory and its parent do not exist yet.
struct Layout {
  TempDir dir;
  fs::path root = fs::canonical(dir.path());
  fs::path install = root / "app";
  fs::path data = root / "profile" / "data";

  Layout() { fs::create_directory(install); }

  fs::path install_lock() const { return root / ".app.installer.lock"; }
  fs::path owner_lock() const { return install / ".updates" / "owner.lock"; }
  fs::path data_lock() const { return root / "profile" / ".data.desktop.lock"; }
};

Result<UpdaterContext> open(const fs::path& install, const fs::path& data, ContextMode mode,
                            const CommittedStateCheck& check = check_committed_state) {
  return open_updater_context(install, data, valid_trust(), kBootstrapHash, mode, check);
}

TEST(OpenUpdaterContext, DesktopModeHoldsThreeLocksAndCreatesTheDataDirectory) {
  Layout layout;
  auto context = open(layout.install, layout.data, ContextMode::desktop);
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->installRoot, layout.install);
  EXPECT_EQ(context->dataRoot, layout.data);
  EXPECT_EQ(context->trust, valid_trust());
  EXPECT_EQ(context->bootstrapHash, kBootstrapHash);
  EXPECT_TRUE(fs::is_directory(layout.data));

  EXPECT_EQ(context->installLock.path, layout.install_lock());
  ASSERT_EQ(context->installLock.merged.size(), 1u);
  EXPECT_EQ(context->installLock.merged[0].path, layout.owner_lock());
  EXPECT_EQ(context->dataLock.path, layout.data_lock());
  for (const fs::path& lock : {layout.install_lock(), layout.owner_lock(), layout.data_lock()}) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lock))) << lock;
    EXPECT_EQ(fs::file_size(lock), 0u) << lock;
  }
  for (int fd :
       {context->installLock.file.get(), context->installLock.merged[0].file.get(), context->dataLock.file.get()})
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
}

TEST(OpenUpdaterContext, ASecondOpenInTheSameProcessFailsUntilTheFirstIsDropped) {
  Layout layout;
  std::optional<UpdaterContext> first;
  {
    auto opened = open(layout.install, layout.data, ContextMode::desktop);
    ASSERT_TRUE(opened) << opened.error();
    first.emplace(std::move(*opened));
  }
  for (ContextMode mode : {ContextMode::desktop, ContextMode::installer}) {
    SCOPED_TRACE(mode == ContextMode::desktop ? "desktop" : "installer");
    EXPECT_EQ(error_text(open(layout.install, layout.data, mode)), held_elsewhere(layout.install_lock()));
  }

  // Another installation with the same data directory stops at the data lock,
  // and that failed open leaves the other installation's locks free.
  const fs::path other = layout.root / "other-app";
  fs::create_directory(other);
  EXPECT_EQ(error_text(open(other, layout.data, ContextMode::desktop)), held_elsewhere(layout.data_lock()));
  EXPECT_TRUE(open(other, layout.root / "other-data", ContextMode::desktop));

  // The installer's lock of the legacy profile takes the same file.
  EXPECT_EQ(error_text(lock_profile_dir(layout.data)), held_elsewhere(layout.data_lock()));

  first.reset();
  auto third = open(layout.install, layout.data, ContextMode::desktop);
  EXPECT_TRUE(third) << third.error();
}

// Opens a context in a child process: its error text, or "ok".
std::string open_in_child(const fs::path& install, const fs::path& data) {
  return velmora::testing::report_from_child([&] {
    auto context = open(install, data, ContextMode::desktop);
    return context ? std::string("ok") : context.error();
  });
}

TEST(OpenUpdaterContext, ExcludesAnotherProcessAndIsFreedWhenItsHolderDies) {
  Layout layout;
  {
    auto held = open(layout.install, layout.data, ContextMode::desktop);
    ASSERT_TRUE(held) << held.error();
    EXPECT_EQ(open_in_child(layout.install, layout.data), held_elsewhere(layout.install_lock()));
    const fs::path other = layout.root / "other-app";
    fs::create_directory(other);
    EXPECT_EQ(open_in_child(other, layout.data), held_elsewhere(layout.data_lock()));
  }
  EXPECT_EQ(open_in_child(layout.install, layout.data), "ok");

  // A child holds the context until it is killed; then the locks are free.
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::close(ready[0]);
    auto context = open(layout.install, layout.data, ContextMode::desktop);
    const char flag = context ? '1' : '0';
    (void)!::write(ready[1], &flag, 1);
    while (true) ::pause();
  }
  ::close(ready[1]);
  char flag = 0;
  ASSERT_EQ(::read(ready[0], &flag, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(flag, '1');
  EXPECT_EQ(error_text(open(layout.install, layout.data, ContextMode::desktop)), held_elsewhere(layout.install_lock()));
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  auto after = open(layout.install, layout.data, ContextMode::desktop);
  EXPECT_TRUE(after) << after.error();
}

// What another local user gets when it tries to hold `lock` as a second
// instance would: 0 when it opened the file and locked it, else the errno of
// the refused open (or 250 for a refused lock).
int other_user_holds(const fs::path& lock) {
  return velmora::testing::run_as_other_user([&] {
    const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    return ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 250;
  });
}

TEST(OpenUpdaterContext, AnotherUserCanNeitherHoldTheLockFilesNorPlantThem) {
  if (!velmora::testing::can_act_as_other_user()) GTEST_SKIP() << "only root can act as another user here";
  Layout layout;
  // Every folder on the way is open to the other user: only the lock files'
  // own permissions can keep it out.
  fs::create_directories(layout.install / ".updates");
  fs::create_directories(layout.data.parent_path());
  for (const fs::path& folder : {layout.root, layout.install, layout.install / ".updates", layout.data.parent_path()})
    fs::permissions(folder, fs::perms(0755), fs::perm_options::replace);
  // An older release left the data lock readable by everyone.
  write_text(layout.data_lock(), "");
  fs::permissions(layout.data_lock(), fs::perms(0644), fs::perm_options::replace);

  { ASSERT_TRUE(open(layout.install, layout.data, ContextMode::desktop)); }
  for (const fs::path& lock : {layout.install_lock(), layout.owner_lock(), layout.data_lock()}) {
    SCOPED_TRACE(lock);
    EXPECT_EQ(fs::status(lock).permissions(), fs::perms(0600));
    EXPECT_EQ(other_user_holds(lock), EACCES);
    // No second instance blocks the next start.
    auto again = open(layout.install, layout.data, ContextMode::desktop);
    EXPECT_TRUE(again) << again.error();
  }

  // A lock file that the other user made first is refused by its owner's
  // name, not taken for a running instance.
  for (const fs::path& lock : {layout.install_lock(), layout.owner_lock(), layout.data_lock()}) {
    SCOPED_TRACE(lock);
    ASSERT_EQ(::chown(lock.c_str(), velmora::testing::kOtherUser, velmora::testing::kOtherUser), 0);
    const std::string refusal = "Update ownership unavailable: " + lock.string() + ": owned by user " +
                                platform::user_text(velmora::testing::kOtherUser) + ", not by this user";
    const std::string error = error_text(open(layout.install, layout.data, ContextMode::desktop));
    EXPECT_EQ(error.substr(0, refusal.size()), refusal) << error;
    ASSERT_EQ(::chown(lock.c_str(), 0, 0), 0);
  }
}

TEST(OpenUpdaterContext, RefusesAnInstallationGivenThroughALink) {
  Layout layout;
  fs::create_directory_symlink(layout.install, layout.root / "app-link");
  fs::create_directory(layout.root / "real");
  fs::create_directory(layout.root / "real" / "app");
  fs::create_directory_symlink(layout.root / "real", layout.root / "via");
  struct Case {
    fs::path install;
    fs::path refused;
  } cases[] = {
      {layout.root / "app-link", layout.root / "app-link"},
      {layout.root / "via" / "app", layout.root / "via"},
  };
  for (const Case& c : cases) {
    for (ContextMode mode : {ContextMode::desktop, ContextMode::installer}) {
      SCOPED_TRACE(c.install.string());
      EXPECT_EQ(error_text(open(c.install, layout.data, mode)), "Reparse update path: " + c.refused.string());
    }
  }
  // Nothing was taken or created on the way.
  EXPECT_FALSE(fs::exists(layout.root / ".app-link.installer.lock"));
  EXPECT_FALSE(fs::exists(layout.root / "real" / ".app.installer.lock"));
  EXPECT_FALSE(fs::exists(layout.install / ".updates"));
  EXPECT_FALSE(fs::exists(layout.data.parent_path()));
}

TEST(OpenUpdaterContext, ADataDirectoryGivenThroughALinkIsItsTarget) {
  Layout layout;
  fs::create_directory(layout.root / "real-data");
  fs::create_directory_symlink(layout.root / "real-data", layout.root / "data-link");
  auto context = open(layout.install, layout.root / "data-link", ContextMode::desktop);
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->dataRoot, layout.root / "real-data");
  EXPECT_EQ(context->dataLock.path, layout.root / ".real-data.desktop.lock");
  EXPECT_FALSE(fs::exists(layout.root / ".data-link.desktop.lock"));
}

TEST(OpenUpdaterContext, ModesDifferOnMissingRootsAndOnTheDataDirectory) {
  Layout layout;
  // Desktop: a missing installation stops before any lock or folder.
  EXPECT_EQ(error_text(open(layout.root / "absent", layout.data, ContextMode::desktop)), "Install root does not exist");
  EXPECT_FALSE(fs::exists(layout.root / ".absent.installer.lock"));
  EXPECT_FALSE(fs::exists(layout.data.parent_path()));

  // Installer: the data directory's parent must exist; nothing is created.
  EXPECT_EQ(error_text(open(layout.install, layout.data, ContextMode::installer)),
            "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(layout.data.parent_path()));

  fs::create_directory(layout.data.parent_path());
  {
    auto context = open(layout.install, layout.data, ContextMode::installer);
    ASSERT_TRUE(context) << context.error();
    EXPECT_EQ(context->dataRoot, layout.data);
    EXPECT_FALSE(fs::exists(layout.data));
    EXPECT_TRUE(fs::is_regular_file(layout.data_lock()));
    ASSERT_EQ(context->installLock.merged.size(), 1u);
  }

  // Installer on a missing installation: canonical parent plus name, no
  // .updates, and only the installer and data locks.
  fs::create_directory(layout.root / "parent");
  fs::create_directory_symlink(layout.root / "parent", layout.root / "parent-link");
  const fs::path fresh = layout.root / "parent" / "fresh-app";
  auto context = open(fresh, layout.data, ContextMode::installer);
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->installRoot, fresh);
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_TRUE(context->installLock.merged.empty());
  EXPECT_TRUE(fs::is_regular_file(layout.root / "parent" / ".fresh-app.installer.lock"));
  EXPECT_EQ(error_text(open(fresh, layout.root / "another", ContextMode::installer)),
            held_elsewhere(layout.root / "parent" / ".fresh-app.installer.lock"));
}

TEST(OpenUpdaterContext, InstallerDataRootMustLieOutsideTheInstallation) {
  Layout layout;
  fs::create_directory(layout.install / "profile");
  fs::create_directory(layout.root / "app-data");
  struct Case {
    std::string name;
    fs::path data;
    std::string installer_error;
  } cases[] = {
      {"the installation itself", layout.install, "Installer data root must be outside the install tree"},
      {"a folder inside", layout.install / "profile", "Installer data root must be outside the install tree"},
      {"a missing folder inside", layout.install / "profile" / "new",
       "Installer data root must be outside the install tree"},
      {"a sibling sharing the name's start", layout.root / "app-data", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_text(open(layout.install, c.data, ContextMode::installer)), c.installer_error);
    // The failed open released the installation's locks.
    auto desktop = open(layout.install, c.data, ContextMode::desktop);
    EXPECT_TRUE(desktop) << desktop.error();
  }
}

TEST(OpenUpdaterContext, RootsWithoutParentOrName) {
  Layout layout;
  struct Case {
    std::string name;
    fs::path install;
    fs::path data;
    ContextMode mode;
    std::string error;
  } cases[] = {
      {"installation at the root", "/", layout.data, ContextMode::desktop, "No install parent"},
      {"missing installation without a parent", "no-such-app-here", layout.data, ContextMode::installer,
       "No install parent"},
      {"data directory at the root", layout.install, "/", ContextMode::desktop, "No data parent"},
      {"data name that is not UTF-8", layout.install, layout.root / "d\xff", ContextMode::desktop,
       "Non-Unicode data root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_text(open(c.install, c.data, c.mode)), c.error);
  }
}

TEST(OpenUpdaterContext, ARelativeDataDirectoryIsTakenFromTheCurrentDirectory) {
  Layout layout;
  fs::create_directory(layout.root / "cwd");
  const fs::path previous = fs::current_path();
  fs::current_path(layout.root / "cwd");
  auto context = open(layout.install, fs::path("rel") / "data", ContextMode::desktop);
  fs::current_path(previous);
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->dataRoot, layout.root / "cwd" / "rel" / "data");
  EXPECT_TRUE(fs::is_directory(layout.root / "cwd" / "rel" / "data"));
  EXPECT_TRUE(fs::is_regular_file(layout.root / "cwd" / "rel" / ".data.desktop.lock"));
}

TEST(OpenUpdaterContext, TransportIsCheckedBeforeAnyFolderIsTouched) {
  Layout layout;
  Trust trust = valid_trust();
  trust.baseUrl = "https://user:secret@updates.example/";
  EXPECT_EQ(error_text(open_updater_context(layout.install, layout.data, trust, kBootstrapHash, ContextMode::desktop,
                                            check_committed_state)),
            "Invalid embedded updater trust/transport");
  EXPECT_FALSE(fs::exists(layout.install_lock()));
  EXPECT_FALSE(fs::exists(layout.install / ".updates"));
  EXPECT_FALSE(fs::exists(layout.data.parent_path()));
}

// A committed state made of real signed material for the release in `dir`,
// recorded for `data_root`, built for the executable `bootstrap`.
void write_committed(const fs::path& install, const fs::path& dir, const std::string& data_root,
                     const std::string& bootstrap = kBootstrapHash) {
  ASSERT_TRUE(signing::write_file(dir / "resources/app/server.js", "server\n"));
  ASSERT_TRUE(signing::write_file(dir / "skills/alpha/SKILL.md", "# Alpha\n"));
  signing::ReleaseSpec spec;
  spec.resources = dir / "resources";
  spec.skills = dir / "skills";
  spec.bootstrap_hash = bootstrap;
  auto release = signing::make_release(spec, signing::test_key_pair());
  ASSERT_TRUE(release) << release.error();
  ASSERT_TRUE(update_state::write_state_committed(install / ".updates" / "committed.json",
                                                  signing::committed_of(*release, data_root)));
}

TEST(OpenUpdaterContext, DesktopModeAuthorizesAnExistingCommittedState) {
  Layout layout;
  fs::create_directory(layout.install / ".updates");
  const fs::path material = layout.root / "material";

  write_committed(layout.install, material, (layout.root / "elsewhere").string());
  EXPECT_EQ(error_text(open(layout.install, layout.data, ContextMode::desktop)), "Update belongs to another data root");
  // Refused before the data directory is made; the installer never reads it.
  EXPECT_FALSE(fs::exists(layout.data));
  fs::create_directory(layout.data.parent_path());
  EXPECT_TRUE(open(layout.install, layout.data, ContextMode::installer));

  write_committed(layout.install, material, layout.data.string(), std::string(64, 'f'));
  EXPECT_EQ(error_text(open(layout.install, layout.data, ContextMode::desktop)),
            "A signed installer with a new bootstrap is required");

  write_committed(layout.install, material, layout.data.string());
  auto context = open(layout.install, layout.data, ContextMode::desktop);
  EXPECT_TRUE(context) << context.error();
  context = fail("released");

  // A record whose signed bytes were changed is refused.
  auto committed = update_state::read_committed(layout.install / ".updates" / "committed.json");
  ASSERT_TRUE(committed);
  committed->appReleaseId = std::string(64, 'b');
  ASSERT_TRUE(update_state::write_state_committed(layout.install / ".updates" / "committed.json", *committed));
  EXPECT_EQ(error_text(open(layout.install, layout.data, ContextMode::desktop)), "App identity mismatch");

  write_text(layout.install / ".updates" / "committed.json", "{");
  EXPECT_NE(error_text(open(layout.install, layout.data, ContextMode::desktop)), "");

  // A caller's check sees the opened context, and its text fails the open.
  fs::path seen_install;
  auto refusing = [&](const UpdaterContext& opened) -> Result<void> {
    seen_install = opened.installRoot;
    return fail("refused by the caller");
  };
  EXPECT_EQ(error_text(open(layout.install, layout.data, ContextMode::desktop, refusing)), "refused by the caller");
  EXPECT_EQ(seen_install, layout.install);
  // Every lock of the refused opens was released.
  write_committed(layout.install, material, layout.data.string());
  EXPECT_TRUE(open(layout.install, layout.data, ContextMode::desktop));
}

TEST(OpenUpdaterContext, WithoutCommittedStateTheCheckIsNotCalled) {
  Layout layout;
  bool called = false;
  auto check = [&](const UpdaterContext&) -> Result<void> {
    called = true;
    return ok();
  };
  EXPECT_TRUE(open(layout.install, layout.data, ContextMode::desktop, check));
  EXPECT_FALSE(called);
}

// A link at committed.json is committed state that cannot be read, whatever
// it leads to: it must never pass for a first start.
TEST(OpenUpdaterContext, ALinkAtCommittedJsonIsRefused) {
  for (const auto& row : velmora::testing::kCommittedLinkCases) {
    Layout layout;
    const fs::path updates = layout.install / ".updates";
    fs::create_directories(updates);
    write_text(updates / "real.json", "{}");
    fs::create_symlink(row.target, updates / "committed.json");
    EXPECT_EQ(error_text(open(layout.install, layout.data, ContextMode::desktop)),
              "Reparse update path: " + (updates / "committed.json").string())
        << row.name;
  }
}

TEST(OpenUpdaterContext, RefusesALinkedUpdatesFolder) {
  Layout layout;
  fs::create_directory(layout.root / "elsewhere");
  fs::create_directory_symlink(layout.root / "elsewhere", layout.install / ".updates");
  EXPECT_EQ(error_text(open(layout.install, layout.data, ContextMode::desktop)),
            "Reparse update path: " + (layout.install / ".updates").string());
  EXPECT_FALSE(fs::exists(layout.root / "elsewhere" / "owner.lock"));
  // The installation lock taken before was released.
  EXPECT_TRUE(take_ownership_lock(layout.install_lock()));
}

}  // namespace
}  // namespace velmora::update
