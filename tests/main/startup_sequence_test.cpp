// The start-up sequence before the application is built: which failure
// becomes the start-up error, and what a successful start holds.

#include "main/startup_sequence.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/encoding/sha256.hpp"
#include "fixtures/temp_dir.hpp"
#include "shell/scoped_env.hpp"
#include "signing/key.hpp"
#include "signing/release.hpp"
#include "update_state/files/file_digest.hpp"

namespace velmora::main {
namespace {

namespace fs = std::filesystem;
using shell::ScopedEnv;

// An installation folder as an installer leaves it for its first start: a
// stand-in executable, resources with one seed skill, distribution.json and
// the signed update-seed of that release.
fs::path make_install(const fs::path& root) {
  // Resources and skills are laid out under a separate "material" folder, so the only release
  // files inside the install folder are the executable and what write_update_seed puts there.
  const fs::path material = root / "material";
  const fs::path skills = material / "resources/python/Lib/site-packages/pellomar/skills";
  fs::create_directories(root / "install");
  fs::create_directories(material / "resources/app");
  fs::create_directories(skills / "alpha");
  // The executable's bytes must be the same text that is hashed into bootstrap_hash below; the
  // success tests compare the sequence's bootstrap hash against a hash of these bytes.
  std::ofstream(root / "install" / "zelko-agent") << "program bytes";
  std::ofstream(material / "resources/app/server.js") << "server\n";
  std::ofstream(skills / "alpha/SKILL.md") << "# Alpha\n";
  signing::ReleaseSpec spec;
  spec.resources = material / "resources";
  spec.skills = skills;
  // If this text and the executable's contents differ, the start is refused; the "another
  // program's bytes" case relies on that refusal.
  spec.bootstrap_hash = base::sha256_hex("program bytes");
  spec.channel = signing::test_trust_spec().channel;
  spec.key_id = signing::test_trust_spec().key_id;
  auto release = signing::make_release(spec, signing::test_key_pair());
  // EXPECT rather than ASSERT, because gtest's ASSERT macros only compile in functions returning
  // void. A failed signing is recorded, and the seed is then skipped.
  EXPECT_TRUE(release) << release.error();
  if (release) {
    EXPECT_TRUE(signing::write_update_seed(root / "install", *release, &spec.resources));
  }
  return root / "install" / "zelko-agent";
}

TEST(StartupSequence, SuccessHoldsGuardAndContextAndPersistsWindowState) {
  testing::TempDir root;
  const fs::path exe = make_install(root.path());
  // The data directory does not exist yet; the check further down shows that a successful start
  // creates it.
  ScopedEnv env("PELLOMAR_DATA_DIR", (root.path() / "data").string());
  const auto launch = std::chrono::steady_clock::now();
  // This overload takes the executable's path directly. The other tests pass a Result or a
  // precomputed BootstrapHash instead.
  StartupSequence sequence = run_startup_sequence(launch, exe);

  // The streamed message is only evaluated when the assertion fails, which is exactly when the
  // optional holds an error, so the dereference is not reached otherwise.
  ASSERT_FALSE(sequence.outcome.startupError) << *sequence.outcome.startupError;
  EXPECT_TRUE(sequence.outcome.guard);
  ASSERT_TRUE(sequence.outcome.updater);
  EXPECT_EQ(sequence.outcome.launchInstant, launch);
  EXPECT_EQ(sequence.outcome.updater->dataRoot, root.path() / "data");
  EXPECT_EQ(sequence.outcome.updater->installRoot, root.path() / "install");
  EXPECT_TRUE(fs::is_directory(root.path() / "data"));
  // The bootstrap hash is the executable's bytes on disk.
  EXPECT_EQ(sequence.outcome.updater->bootstrapHash,
            "d65a3f878bd10ea32143bb3168cf9747b1927b358b3da52dc4d616eebb40b7cc");

  ASSERT_TRUE(sequence.window_state);
  const auto& state = *sequence.window_state;
  EXPECT_EQ(state.file, root.path() / "data" / "window-state.json");
  EXPECT_EQ(state.flags, 7u);
  EXPECT_EQ(state.denylist, std::vector<std::string>{"startup-error"});
  EXPECT_EQ(state.skip_initial_restore, std::vector<std::string>{"main"});
  // The filter is checked both ways: a popout window name is rejected, while "main" passes.
  ASSERT_TRUE(state.filter);
  EXPECT_FALSE(state.filter("workspace-popout-3"));
  EXPECT_TRUE(state.filter("main"));
}

// Table-driven: each row builds a fresh root and its own environment, and every row except one
// expects a refusal in which nothing is held.
TEST(StartupSequence, FirstFailureBecomesTheStartupErrorAndNothingIsHeld) {
  struct Case {
    std::string name;
    // nullopt leaves PELLOMAR_DATA_DIR unset, while an empty string sets it to an empty value. The
    // third row expects that empty value to be handled like no override.
    std::optional<std::string> data_dir;  // relative to the test root
    bool legacy_folder = false;
    bool legacy_file = false;
    bool executable_error = false;
    std::string error;  // "" for a successful start
  } cases[] = {
      {"legacy folder beside the default data directory", std::nullopt, true, false, false,
       "Custom updater legacy migration requires the D9 installer helper"},
      {"a legacy file counts as well", std::nullopt, false, true, false,
       "Custom updater legacy migration requires the D9 installer helper"},
      {"an empty override is no override", std::string(), true, false, false,
       "Custom updater legacy migration requires the D9 installer helper"},
      {"with an override the legacy folder is no concern", std::string("appdata/chosen"), true, false, false, ""},
      {"no executable path", std::string("data"), false, false, true, "cannot find the running executable"},
  };
  for (auto& c : cases) {
    testing::TempDir root;
    const fs::path exe = make_install(root.path());
    const fs::path appdata = root.path() / "appdata";
    fs::create_directories(appdata);
    // The legacy profile is refused whether it exists as a folder or as a plain file, as the first
    // two rows show.
    if (c.legacy_folder) fs::create_directories(appdata / "local.zelko.gui");
    if (c.legacy_file) std::ofstream(appdata / "local.zelko.gui") << "x";
    ScopedEnv env;
    env.set("APPDATA", appdata.string());
    // Three outcomes are possible: unset for nullopt, the empty string for an empty override, and
    // otherwise the override resolved under this row's temporary root.
    env.set("PELLOMAR_DATA_DIR",
            c.data_dir
                ? std::optional<std::string>(c.data_dir->empty() ? std::string() : (root.path() / *c.data_dir).string())
                : std::nullopt);
    // An error Result simulates the executable path not being found. Its text must come back
    // unchanged as the start-up error.
    Result<fs::path> executable =
        c.executable_error ? Result<fs::path>(fail("cannot find the running executable")) : Result<fs::path>(exe);
    StartupSequence sequence = run_startup_sequence(std::chrono::steady_clock::now(), executable);
    // For the one successful row, only the absence of an error is checked, and the loop moves on.
    if (c.error.empty()) {
      EXPECT_FALSE(sequence.outcome.startupError) << c.name << ": " << *sequence.outcome.startupError;
      continue;
    }
    ASSERT_TRUE(sequence.outcome.startupError) << c.name;
    EXPECT_EQ(*sequence.outcome.startupError, c.error) << c.name;
    EXPECT_FALSE(sequence.outcome.guard) << c.name;
    EXPECT_FALSE(sequence.outcome.updater) << c.name;
    EXPECT_FALSE(sequence.window_state) << c.name;
    // The refused start created nothing beside the legacy profile.
    EXPECT_FALSE(fs::exists(appdata / "VelmoraAI")) << c.name;
  }
}

// The hash taken beside the toolkit's start is the one the sequence checks,
// at its own place in the order: an earlier refusal still comes first, and
// nothing is held after a refusal.
TEST(StartupSequence, HashStartedAheadIsTheOneCheckedInItsPlace) {
  // The third argument of run_startup_sequence supplies a hash begun earlier. The rows show that
  // the legacy refusal still wins over it, and that its own failure becomes the start-up error.
  struct Case {
    std::string name;
    std::string hashed;  // the file hashed ahead, relative to the test root
    bool legacy_folder = false;
    // The marker "*" means the expected text is taken from the hashing function itself, so no I/O
    // message is hard-coded.
    std::string error;  // "" for a successful start; "*" for the hash's own error
  } cases[] = {
      {"the executable itself", "install/zelko-agent", false, ""},
      {"another program's bytes", "other-program", false, "A signed installer with a new bootstrap is required"},
      {"a file that cannot be hashed", "missing", false, "*"},
      {"a legacy profile is refused before the hash is looked at", "missing", true,
       "Custom updater legacy migration requires the D9 installer helper"},
  };
  for (auto& c : cases) {
    testing::TempDir root;
    const fs::path exe = make_install(root.path());
    // Written in every row, but only hashed by the "another program's bytes" row.
    std::ofstream(root.path() / "other-program") << "other program bytes";
    const fs::path appdata = root.path() / "appdata";
    fs::create_directories(appdata);
    if (c.legacy_folder) fs::create_directories(appdata / "local.zelko.gui");
    ScopedEnv env;
    env.set("APPDATA", appdata.string());
    env.set("PELLOMAR_DATA_DIR",
            c.legacy_folder ? std::nullopt : std::optional<std::string>((root.path() / "data").string()));
    // The path hashed may differ from the executable passed to run_startup_sequence. The first row
    // shows that the result is still the hash of the executable's bytes.
    BootstrapHash hash(Result<fs::path>(root.path() / c.hashed));
    StartupSequence sequence = run_startup_sequence(std::chrono::steady_clock::now(), exe, hash);
    if (c.error.empty()) {
      EXPECT_FALSE(sequence.outcome.startupError) << c.name << ": " << *sequence.outcome.startupError;
      ASSERT_TRUE(sequence.outcome.updater) << c.name;
      EXPECT_EQ(sequence.outcome.updater->bootstrapHash, base::sha256_hex("program bytes")) << c.name;
      continue;
    }
    ASSERT_TRUE(sequence.outcome.startupError) << c.name;
    const std::string expected =
        c.error == "*" ? update_state::sha256_hex_of_file(root.path() / c.hashed).error() : c.error;
    EXPECT_EQ(*sequence.outcome.startupError, expected) << c.name;
    EXPECT_FALSE(sequence.outcome.guard) << c.name;
    EXPECT_FALSE(sequence.outcome.updater) << c.name;
    EXPECT_FALSE(sequence.window_state) << c.name;
  }
}

// Three starts run while the first is still held, then one more after it is released. The second
// is refused by the install lock and the third by the data-directory guard.
TEST(StartupSequence, SecondStartIsRefusedByTheLockFilesAndAGuardConflictByItsWording) {
  testing::TempDir root;
  const fs::path exe = make_install(root.path());
  ScopedEnv env("PELLOMAR_DATA_DIR", (root.path() / "Data").string());
  StartupSequence first = run_startup_sequence(std::chrono::steady_clock::now(), exe);
  ASSERT_FALSE(first.outcome.startupError) << *first.outcome.startupError;

  // Same installation and data directory: the ownership lock files refuse it.
  StartupSequence second = run_startup_sequence(std::chrono::steady_clock::now(), exe);
  ASSERT_TRUE(second.outcome.startupError);
  // Only the prefix is fixed: the lock file's path in the install root, followed by a detail that
  // may vary.
  EXPECT_TRUE(second.outcome.startupError->starts_with(
      "Update ownership unavailable: " + (root.path() / ".install.installer.lock").string() + ": "))
      << *second.outcome.startupError;
  EXPECT_FALSE(second.outcome.guard);

  // Another installation and a data directory whose name differs only in
  // letter case: no lock file is shared, the data-directory guard refuses.
  testing::TempDir other;
  const fs::path other_exe = make_install(other.path());
  // The data directory here is "DATA" while the first start owns "Data". The expected wording
  // shows the guard treating it as already owned.
  fs::create_directories(root.path() / "DATA");
  // This nested override replaces the value set by env for the remaining starts, including the
  // fourth.
  ScopedEnv other_env("PELLOMAR_DATA_DIR", (root.path() / "DATA").string());
  StartupSequence third = run_startup_sequence(std::chrono::steady_clock::now(), other_exe);
  ASSERT_TRUE(third.outcome.startupError);
  EXPECT_EQ(*third.outcome.startupError, "A desktop instance already owns data directory " +
                                             (root.path() / "DATA").string() +
                                             ". Close it before starting another instance.");
  EXPECT_FALSE(third.outcome.guard);
  EXPECT_FALSE(third.outcome.updater);

  // Once the first start lets go, the same start succeeds.
  first = StartupSequence{};
  // This is the same installation and "DATA" override as the third start; only the release of the
  // first start differs.
  StartupSequence fourth = run_startup_sequence(std::chrono::steady_clock::now(), other_exe);
  EXPECT_FALSE(fourth.outcome.startupError) << *fourth.outcome.startupError;
}

}  // namespace
}  // namespace velmora::main
