/*
 * Builds one prepared recovery transaction on disk for tests and keeps every piece in step with
 * the others. The constructor creates the install, data, workspace and stage folders, then signs a
 * seed whose bootstrap hash is taken from the fixture's bootstrap bytes. It fills the updater
 * context with that same hash and the test trust, and writes the high watermark from the seed.
 * Only after that does it fill the intent with directory identities and with the target loaded
 * back from the workspace copy. Tests edit `intent` and call write() to store it again.
 */
#pragma once
// A prepared recovery transaction on disk, built from a real signed seed:
// install root with .updates and highest.json, a data root, the workspace
// with its target-seed copy, the data stage, and the record that names them.
// Tests change one thing and write the record again.

#include <filesystem>
#include <string>

#include "base/encoding/sha256.hpp"
#include "base/json/writer.hpp"
#include "fixtures/temp_dir.hpp"
#include "update/context/updater_context.hpp"
#include "update_recovery/model/installer_seed.hpp"
#include "update_recovery/model/recovery_intent.hpp"
#include "update_recovery/model/recovery_model.hpp"
#include "update_recovery/seed_fixtures.hpp"
#include "update_state/files/reparse.hpp"
#include "update_state/records/state_files.hpp"

namespace velmora::update_recovery::testing {

// The same 64-character id names the workspace and data stage folders, sets intent.workId and goes
// into the expected receipt, so all of them agree.
inline const std::string kWorkId = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
inline constexpr std::uint64_t kAt = 1'700'000'000;

// A snapshot of a metadata path with nothing recorded: both optional fields stay empty.
inline update_state::MetadataSnapshot empty_snapshot(std::string_view scope, std::string_view path) {
  return update_state::MetadataSnapshot{std::string(scope), std::string(path), std::nullopt, std::nullopt};
}

struct RecoveryFixture {
  velmora::testing::TempDir dir;
  fs::path install = dir / "install";
  fs::path data = dir / "profiles" / "data";
  std::string bootstrap = "new bootstrap bytes";
  SeedMaterial seed;
  fs::path workspace;
  fs::path stage;
  update::UpdaterContext context;
  update_state::RecoveryIntent intent;

  explicit RecoveryFixture(SeedSpec spec = {}) {
    fs::create_directories(install / ".updates");
    fs::create_directories(data);
    // The bootstrap hash is overwritten here so that the signed seed, and the context set a few
    // lines below, both use the digest of `bootstrap`.
    spec.bootstrap_hash = base::sha256_hex(bootstrap);
    seed = make_seed(dir / "work", spec);
    context.installRoot = install;
    context.dataRoot = data;
    context.trust = test_trust();
    context.bootstrapHash = spec.bootstrap_hash;
    // Both paths are derived from their roots plus kWorkId and dereferenced unchecked. A test that
    // changes kWorkId's form would stop here.
    workspace = *recovery_workspace_path(install, kWorkId);
    stage = *recovery_data_stage_path(data, kWorkId);
    write_seed(workspace / "target-seed", seed);
    fs::create_directories(stage);
    // The watermark records the seed's own sequence and digest. It therefore matches the release
    // the intent targets.
    write_watermark(spec.sequence, seed.release.digest);

    intent.schema = 2;
    intent.phase = "prepared";
    intent.workId = kWorkId;
    // identity() dereferences its result, so each directory must exist by now; every one was
    // created above.
    intent.workIdentity = identity(workspace);
    intent.installIdentity = identity(install);
    intent.dataBefore = identity(data);
    intent.dataIdentity = identity(data);
    intent.dataStageIdentity = identity(stage);
    // The target is loaded from the workspace copy against the fixture's data root. Its receipt is
    // then replaced with the one recovery expects for kWorkId and kAt.
    intent.target = load_installer_seed(workspace / "target-seed", data, context.trust)->target;
    intent.target.receipt = expected_installer_receipt(kWorkId, kAt);
    intent.at = kAt;
    // One empty snapshot for each write-set entry and one root for each recovery root name, all
    // with "1:1" as their second value.
    for (const auto& [scope, path] : kMetadataWriteSet) intent.metadata.push_back(empty_snapshot(scope, path));
    for (std::string_view name : kRecoveryRootNames)
      intent.roots.push_back(update_state::RecoveryRoot{std::string(name), std::nullopt, "1:1", std::nullopt});
    intent.writer = update_state::InstallerWriter{4242, 133'000'000'000'000'000, ""};
  }

  static std::string identity(const fs::path& path) { return *update_state::directory_identity(path); }

  // Overwrites highest.json with the given sequence and digest, so a test can make the watermark
  // disagree with the seed.
  void write_watermark(std::uint64_t sequence, const std::string& digest) {
    velmora::testing::write_text(install / ".updates" / "highest.json",
                                 base::write_json(JsonObject{{"digest", digest}, {"sequence", sequence}}));
  }

  // Writes the record; gives the writer's text, "" on success.
  std::string write() {
    // Writes the intent under the install root; on failure only the error text survives.
    auto written = write_recovery_intent(install, intent);
    return written ? std::string() : written.error();
  }
};

}  // namespace velmora::update_recovery::testing
