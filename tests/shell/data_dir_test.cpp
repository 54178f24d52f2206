/*
 * Tests how the backend picks the desktop data folder, prepares it, and claims it for one running
 * instance. resolve_persistent_data_dir and resolve_private_data_dir are driven through
 * environment variables set with ScopedEnv. The private variant also gets a temporary APPDATA
 * tree, in which a legacy folder may or may not be moved. data_dir_guard_name is checked against
 * fixed hashed names, and acquire_data_dir_guard against competing claims. Each case builds its
 * own ScopedEnv inside the loop body, and the path cases also get their own temporary root.
 */
#include "backend/data_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "fixtures/temp_dir.hpp"
#include "platform/basics/test_hooks.hpp"
#include "scoped_env.hpp"

namespace velmora::shell {
namespace {

namespace fs = std::filesystem;

// The rows give the order of precedence. A non-empty PELLOMAR_DATA_DIR is returned as given, even
// when relative. Otherwise APPDATA, then XDG_DATA_HOME, then HOME with .local/share is used, each
// getting VelmoraAI appended. Row two: data_dir "" and appdata "/appdata" yields
// "/appdata/VelmoraAI".
TEST(ResolvePersistentDataDir, OverrideThenApplicationDataFolders) {
  struct Case {
    // std::nullopt leaves the variable unset, while "" sets it empty; the rows show both being
    // skipped.
    std::optional<std::string> data_dir, appdata, xdg, home;
    // Holds the expected path or the expected error text, because the check below compares
    // whichever one the result carries.
    std::string outcome;
  } cases[] = {
      {"rel/dir", "/appdata", "/xdg", "/home/u", "rel/dir"},
      {"", "/appdata", "/xdg", "/home/u", "/appdata/VelmoraAI"},
      {std::nullopt, "", "/xdg", "/home/u", "/xdg/VelmoraAI"},
      {std::nullopt, std::nullopt, "", "/home/u", "/home/u/.local/share/VelmoraAI"},
      {std::nullopt, "", "", "", "Cannot resolve persistent desktop data directory: APPDATA or HOME is not set"},
  };
  for (auto& c : cases) {
    ScopedEnv env;
    // All four variables are set on every pass, so nothing from the test process's own environment
    // takes part in the resolution.
    env.set("PELLOMAR_DATA_DIR", c.data_dir);
    env.set("APPDATA", c.appdata);
    env.set("XDG_DATA_HOME", c.xdg);
    env.set("HOME", c.home);
    auto dir = backend::resolve_persistent_data_dir();
    // A successful result is compared through its string form, and a failed one through its error
    // text.
    EXPECT_EQ(dir ? dir->string() : dir.error(), c.outcome);
  }
}

// One legacy-move scenario: what sits at the data path, whether the legacy folder exists, whether
// its file must end up under data, the exact stderr text, and whether resolution must fail.
struct LegacyCase {
  std::string name;
  enum class Data { absent, empty_folder, folder_with_file, file } data;
  bool legacy;
  bool moved;
  // The placeholders are replaced with this case's real temporary paths before the comparison.
  std::string stderr_text;  // with {legacy} and {data}
  bool fails;
};

TEST(ResolvePrivateDataDir, LegacyProfileMovesOnlyIntoAVacantPlace) {
  LegacyCase cases[] = {
      {"no legacy folder", LegacyCase::Data::absent, false, false, "", false},
      {"legacy into absent", LegacyCase::Data::absent, true, true, "", false},
      {"legacy into empty", LegacyCase::Data::empty_folder, true, true, "", false},
      {"data holds a file", LegacyCase::Data::folder_with_file, true, false,
       "#1143: keeping {legacy} as is, {data} already holds data\n", false},
      {"a file is in the way", LegacyCase::Data::file, true, false,
       "#1143: keeping {legacy} as is, {data} already holds data\n", true},
  };
  for (auto& c : cases) {
    // A new temporary root for every case, so no folder left by one case changes the outcome of
    // the next.
    testing::TempDir root;
    fs::path appdata = root.path() / "appdata";
    fs::path data = appdata / "VelmoraAI";
    fs::path legacy = appdata / "local.zelko.gui";
    // Only appdata is created here; data and legacy appear only when the case asks for them.
    fs::create_directories(appdata);
    if (c.data == LegacyCase::Data::empty_folder) fs::create_directory(data);
    if (c.data == LegacyCase::Data::folder_with_file) {
      fs::create_directory(data);
      // This file is what makes the data folder count as already holding data, so the move is
      // refused.
      std::ofstream(data / "keep.txt") << "mine";
    }
    // A regular file at the data path. The move is refused, and creating the folder afterwards
    // fails.
    if (c.data == LegacyCase::Data::file) std::ofstream(data) << "file";
    if (c.legacy) {
      fs::create_directory(legacy);
      // The file inside legacy lets the check below tell whether the contents arrived under data.
      std::ofstream(legacy / "old.txt") << "old";
    }
    ScopedEnv env;
    // Unset, because an override would take the path that skips the legacy check, as the override
    // test below shows.
    env.set("PELLOMAR_DATA_DIR", std::nullopt);
    env.set("APPDATA", appdata.string());

    ::testing::internal::CaptureStderr();
    // Stderr is captured around this call only, so the notice can be compared byte for byte.
    auto dir = backend::resolve_private_data_dir();
    std::string printed = ::testing::internal::GetCapturedStderr();

    std::string expected = c.stderr_text;
    // Only the first occurrence of each placeholder is replaced; each appears once in the texts
    // above. An empty text stays empty, so cases without a notice require silent stderr.
    for (auto [key, value] : {std::pair{"{legacy}", legacy.string()}, {"{data}", data.string()}})
      if (auto at = expected.find(key); at != std::string::npos) expected.replace(at, std::string(key).size(), value);
    EXPECT_EQ(printed, expected) << c.name;
    // Only the start of the error is fixed: the data path followed by ": ". The operating system's
    // reason after it is not checked.
    if (c.fails) {
      ASSERT_FALSE(dir) << c.name;
      EXPECT_TRUE(dir.error().starts_with("Cannot create private desktop data directory " + data.string() + ": "))
          << dir.error();
      continue;
    }
    ASSERT_TRUE(dir) << c.name << ": " << dir.error();
    EXPECT_EQ(*dir, data) << c.name;
    // After a move, old.txt sits directly under data, which shows the legacy folder's contents
    // were moved rather than nested.
    EXPECT_EQ(fs::exists(data / "old.txt"), c.moved) << c.name;
    // Legacy must be gone after a move and still present when kept; with no legacy folder this
    // expects false.
    EXPECT_EQ(fs::exists(legacy), c.legacy && !c.moved) << c.name;
  }
}

// A relative override containing ".." is resolved against the working directory, created, and
// canonicalised to root/data. The legacy folder beside it must remain a folder.
TEST(ResolvePrivateDataDir, OverrideIsCreatedAndCanonicalisedWithoutLegacyMove) {
  testing::TempDir root;
  fs::create_directory(root.path() / "local.zelko.gui");
  auto old_cwd = fs::current_path();
  // The working directory is switched so the relative override lands inside the temporary root.
  fs::current_path(root.path());
  ScopedEnv env("PELLOMAR_DATA_DIR", "nested/../data");
  auto dir = backend::resolve_private_data_dir();
  // Restored before any ASSERT, so a failing assertion cannot return early and leave the process
  // in the temporary folder.
  fs::current_path(old_cwd);
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, root.path() / "data");
  EXPECT_TRUE(fs::is_directory(root.path() / "local.zelko.gui"));
}

// Each name is the 22-character prefix plus 16 hexadecimal digits, 38 in all, and case differences
// in the path give the same name.
TEST(DataDirGuardName, LowerCasedTextHashedWithFnv1a) {
  const std::string prefix = "Local\\PellomarDesktop-";
  struct Case {
    std::string path, digits;
  } cases[] = {
      {"a", "af63dc4c8601ec8c"},         {"A", "af63dc4c8601ec8c"},
      {"FooBar", "85944171f73967e8"},    {"/data/v300", "0b4cf81f38ac4574"},  // below 2^60: the leading zero stays
      {"/TMP/ΟΔΟΣ", "2bb54da1b7a0195b"},  // full mapping with the final sigma: "/tmp/οδος"
      {"/tmp/οδος", "2bb54da1b7a0195b"},
  };
  for (auto& c : cases) {
    const std::string name = backend::data_dir_guard_name(fs::path(c.path));
    EXPECT_EQ(name, prefix + c.digits) << c.path;
    // The length stays at 38 even when the hash has a leading zero, as in the "/data/v300" row.
    EXPECT_EQ(name.size(), 38u) << c.path;
  }
  // The verbatim prefix is part of the hashed text.
  EXPECT_NE(backend::data_dir_guard_name(R"(\\?\C:\Data)"), backend::data_dir_guard_name(R"(C:\data)"));
  EXPECT_EQ(backend::data_dir_guard_name(R"(\\?\C:\Data)"), backend::data_dir_guard_name(R"(\\?\c:\DATA)"));
}

// A live guard refuses a claim on the same folder spelled in another case, but a different folder
// can still be claimed. Once the first guard's socket is reset, the case-variant claim succeeds.
TEST(AcquireDataDirGuard, SecondClaimOnTheSameFolderInAnyCaseIsRefused) {
  testing::TempDir root;
  const fs::path dir = root.path() / "Profile";
  auto first = backend::acquire_data_dir_guard(dir);
  ASSERT_TRUE(first) << first.error();

  const fs::path other_case = root.path() / "PROFILE";
  auto second = backend::acquire_data_dir_guard(other_case);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "A desktop instance already owns data directory " + other_case.string() +
                                ". Close it before starting another instance.");

  // This guard is a temporary, so it is released at the end of the statement and does not hold
  // "another" afterwards.
  EXPECT_TRUE(backend::acquire_data_dir_guard(root.path() / "another"));

  // Dropping the socket is what releases the claim; the acquire on the next line proves the name
  // is free again.
  first->socket.reset();
  EXPECT_TRUE(backend::acquire_data_dir_guard(other_case));
}

// Runs twice with the start order swapped. Both starts must arrive at the same guard whatever
// XDG_RUNTIME_DIR, XDG_STATE_HOME and HOME say, so the second claim is refused in either order.
TEST(AcquireDataDirGuard, StartsWithAndWithoutARuntimeFolderMeetAtTheSameGuard) {
  // A desktop session has a runtime folder; an ssh or su start on the same
  // data folder has none, and may have other state and home variables.
  testing::TempDir root;
  const fs::path dir = root.path() / "Profile";
  for (const bool session_first : {true, false}) {
    SCOPED_TRACE(session_first ? "session first" : "ssh first");
    std::optional<backend::DataDirGuard> first;
    for (const bool session : {session_first, !session_first}) {
      // The folder names carry the round number, so the second round never reuses the first
      // round's folders.
      const fs::path own = root.path() / (std::string(session ? "session-" : "ssh-") + (session_first ? "1" : "2"));
      fs::create_directory(own);
      // replace with owner_all leaves the folder accessible to its owner only.
      fs::permissions(own, fs::perms::owner_all, fs::perm_options::replace);
      ScopedEnv env("XDG_RUNTIME_DIR", session ? std::optional<std::string>(own.string()) : std::nullopt);
      env.set("XDG_STATE_HOME", own.string());
      env.set("HOME", own.string());
      auto claim = backend::acquire_data_dir_guard(dir);
      if (!first) {
        ASSERT_TRUE(claim) << claim.error();
        // The guard is kept alive in the optional through the inner loop, so the second start
        // meets a held claim. The optional lives in the outer loop body, so the next round starts
        // with no guard.
        first = std::move(*claim);
        continue;
      }
      ASSERT_FALSE(claim);
      EXPECT_EQ(claim.error(), "A desktop instance already owns data directory " + dir.string() +
                                   ". Close it before starting another instance.");
    }
  }
}

TEST(AcquireDataDirGuard, AGuardFolderThatCannotBeUsedIsNamedWithTheReason) {
  // Another user's folder, a file or a link where the guard folder goes: the
  // start-up error must say which folder stands in the way and why.
  testing::TempDir root;
  ScopedEnv env(platform::test_hooks::kGuardHomeVariable, root.path().string());
  fs::create_directories(root.path() / ".local" / "state");
  const fs::path guards = root.path() / ".local" / "state" / "velmora-guards";
  // A regular file takes the place where the guards folder belongs under the guard home's
  // .local/state. The error must name that path and give "not a folder".
  std::ofstream(guards) << "x";
  const fs::path dir = root.path() / "Profile";
  auto claim = backend::acquire_data_dir_guard(dir);
  ASSERT_FALSE(claim);
  EXPECT_EQ(claim.error(), "Cannot create the desktop data ownership guard for " + dir.string() + ": guard folder " +
                               guards.string() + ": not a folder");
}

}  // namespace
}  // namespace velmora::shell
