#pragma once
// A real installation for the transaction tests: an installed release
// (resources, distribution.json, committed.json, highest.json, skill
// packages and active.json) and a newer release staged as the backend stages
// it, both signed with the test key. Shared by the in-process tests and the
// crash driver, which rebuilds the same context in a fresh process.

#include <filesystem>
#include <string>

#include "core/result.hpp"
#include "signing/release.hpp"
#include "update/context/updater_context.hpp"
#include "update_state/records/committed.hpp"

namespace velmora::update::testing {

namespace fs = std::filesystem;

// The trust record of the test key and the bootstrap hash both releases need.
Trust test_trust();
extern const std::string kBootstrapHash;

// <root>/install and <root>/data.
fs::path install_root_of(const fs::path& root);
fs::path data_root_of(const fs::path& root);

// Opens the desktop context on <root>/install and <root>/data.
Result<UpdaterContext> open_test_context(const fs::path& root);

// One release made from folders below <root>/material/<name>.
struct TestRelease {
  signing::Release release;
  fs::path resources;  // the release's resources tree
  fs::path skills;     // one folder per skill id
};

// The installed release "old": resources with app/server.js and a node
// stand-in, skills alpha, beta and delta; sequence 1.
Result<TestRelease> make_old_release(const fs::path& root);
// The runtime and health script the new release ships: stand-ins by
// default; a test that runs the real health check puts an executable
// runtime and a working script here.
struct RuntimeFiles {
  std::string node = "new runtime\n";
  std::string health = "new health\n";
};

// The new release: app/server.js changed, a new file, skills alpha (same),
// beta (changed) and gamma (new), delta removed; sequence 2.
Result<TestRelease> make_new_release(const fs::path& root, std::uint64_t sequence = 2,
                                     const RuntimeFiles& runtime = {});

// The committed record of `release` for `data_root` as an installer leaves
// it (origin "app-seed", no receipt).
update_state::Committed seed_record(const signing::Release& release, const fs::path& data_root);

// Installs `old` as the committed state of <root>/install.
Result<void> install_release(const fs::path& root, const TestRelease& old);

// Stages `release` in <install>/.updates/next with plan.json for `tx_id`,
// and its skill packages in <data>/skill-store/staging/<tx_id>.
Result<void> stage_release(const fs::path& root, const TestRelease& release, std::string_view tx_id);

// Whether the installation holds exactly `release` and nothing of another:
// committed.json names it and reads back authorized, resources holds exactly
// its files, distribution.json its bytes, active.json its skill set, every
// one of its skill packages is intact, and no journal is pending. The text
// names the first difference.
Result<void> check_installed(const fs::path& root, const UpdaterContext& context, const TestRelease& release);

inline constexpr std::string_view kTxId = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";

// The old release installed below `root` and the new one staged for kTxId.
struct PreparedUpdate {
  TestRelease old;
  TestRelease fresh;
};
Result<PreparedUpdate> prepare_update(const fs::path& root, const RuntimeFiles& runtime = {});

}  // namespace velmora::update::testing
