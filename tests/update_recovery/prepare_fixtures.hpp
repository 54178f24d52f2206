#pragma once
// Installations for the prepare tests, built from signed material: a payload
// folder of the setup program, the running executable, and optionally an
// installed older release (committed, with its update-seed and its skill
// packages in the data directory) or a legacy release. Also a picture of a
// folder tree that tells whether anything in it changed.

#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>

#include "base/encoding/sha256.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "fixtures/temp_dir.hpp"
#include "platform/basics/host.hpp"
#include "signing/release.hpp"
#include "update/context/updater_context.hpp"
#include "update_recovery/copy/skill_store_staging.hpp"
#include "update_recovery/files/identity.hpp"
#include "update_recovery/model/installer_seed.hpp"
#include "update_recovery/recovery_fixtures.hpp"
#include "update_recovery/seed_fixtures.hpp"
#include "update_recovery/transaction/recovery_transaction.hpp"
#include "update_state/records/state_files.hpp"

namespace velmora::update_recovery::testing {

inline const std::string kExecutableName{platform::kExecutableName};

struct PrepareFixture {
  velmora::testing::TempDir dir;
  fs::path install = dir / "install";
  fs::path data = dir / "profiles" / "data";
  fs::path payload = dir / "payload";
  fs::path running = dir / "bin" / kExecutableName;  // the helper's own executable
  std::string bootstrap = "new bootstrap bytes";
  SeedMaterial seed;
  update::UpdaterContext context;
  bool legacy = false;
  std::optional<fs::path> executable = running;
  update_state::InstallerWriter writer{4242, 133'000'000'000'000'000, ""};

  explicit PrepareFixture(SeedSpec spec = {}) {
    fs::create_directories(dir / "profiles");
    spec.bootstrap_hash = base::sha256_hex(bootstrap);
    seed = make_seed(dir / "work", spec);
    write_seed(payload, seed);
    write_file(running, bootstrap);
    use_roots(install, data);
  }

  void use_roots(const fs::path& install_root, const fs::path& data_root) {
    install = install_root;
    data = data_root;
    context.installRoot = install_root;
    context.dataRoot = data_root;
    context.trust = test_trust();
    context.bootstrapHash = base::sha256_hex(bootstrap);
  }

  Result<void> prepare() { return prepare_recovery(context, payload, legacy, executable, writer); }

  fs::path updates() const { return install / ".updates"; }
  void write_highest(std::uint64_t sequence, const std::string& digest) const {
    write_file(updates() / "highest.json", base::write_json(JsonObject{{"digest", digest}, {"sequence", sequence}}));
  }
};

// An older release installed and committed: executable, resources,
// distribution.json, update-seed, committed.json and highest.json, and its
// skill packages in the data directory.
struct OldRelease {
  std::string bootstrap = "old bootstrap bytes";
  SeedMaterial seed;
  update_state::Committed committed;
};

inline OldRelease install_committed_release(PrepareFixture& f) {
  OldRelease old;
  SeedSpec spec;
  spec.server = "old server\n";
  spec.bootstrap_hash = base::sha256_hex(old.bootstrap);
  old.seed = make_seed(f.dir / "old-work", spec);
  write_seed(f.install / "update-seed", old.seed);
  old.committed = load_installer_seed(f.install / "update-seed", f.data, f.context.trust)->target;
  EXPECT_TRUE(signing::copy_tree(old.seed.resources, f.install / "resources"));
  write_file(f.install / kExecutableName, old.bootstrap);
  write_file(f.install / "distribution.json", old.seed.release.distribution);
  fs::create_directories(f.updates());
  EXPECT_TRUE(update_state::write_state_committed(f.updates() / "committed.json", old.committed));
  f.write_highest(1, old.seed.release.digest);
  const JsonValue skills = *base::parse_strict_json(old.seed.release.skills, 1 << 20);
  EXPECT_TRUE(stage_skill_store(f.data / "skill-store", skills, f.dir / "old-work" / "skills", false));
  return old;
}

// A legacy release as its installer left it: executable, resources and
// distribution.json of the default legacy baseline, nothing committed.
inline void install_legacy_release(const PrepareFixture& f) {
  write_file(f.install / kExecutableName, "legacy bootstrap bytes");
  write_file(f.install / "resources" / "app" / "server.js", "legacy server\n");
  write_file(f.install / "distribution.json", signing::distribution_bytes("0.5.4", "0.5.4"));
}

// What a tree holds: every entry's relative path with its identity and, for
// a file, its bytes. Entries at and below `skipped` (relative paths) are left
// out; a folder in `unrecorded` is not itself, but what lies in it is.
struct TreePicture {
  std::map<std::string, std::string> entries;
  friend bool operator==(const TreePicture&, const TreePicture&) = default;
  friend void PrintTo(const TreePicture& picture, std::ostream* out) {
    for (const auto& [path, value] : picture.entries) *out << "\n  " << path << ": " << value;
  }
};

inline TreePicture picture_of(const fs::path& root, const std::set<std::string>& skipped = {},
                              const std::set<std::string>& unrecorded = {}) {
  TreePicture picture;
  if (!fs::exists(fs::symlink_status(root))) return picture;
  picture.entries["."] = *recovery_identity(root);
  if (!fs::is_directory(fs::symlink_status(root))) {
    picture.entries["."] += " " + velmora::testing::read_text(root);
    return picture;
  }
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string relative = fs::relative(it->path(), root).generic_string();
    if (skipped.contains(relative)) {
      it.disable_recursion_pending();
      continue;
    }
    if (unrecorded.contains(relative)) continue;
    std::string value = *recovery_identity(it->path());
    if (it->is_regular_file()) value += " " + velmora::testing::read_text(it->path());
    picture.entries[relative] = value;
  }
  return picture;
}

// The live side of a prepare: the installation apart from what prepare may
// write into .updates (which it creates when missing), the data directory
// and the legacy profile.
struct LivePicture {
  TreePicture install;
  TreePicture data;
  TreePicture legacy;
  friend bool operator==(const LivePicture&, const LivePicture&) = default;
  friend void PrintTo(const LivePicture& picture, std::ostream* out) {
    *out << "install:";
    PrintTo(picture.install, out);
    *out << "\ndata:";
    PrintTo(picture.data, out);
    *out << "\nlegacy:";
    PrintTo(picture.legacy, out);
  }
};

inline LivePicture live_picture(const PrepareFixture& f) {
  return LivePicture{
      picture_of(f.install, {".updates/installer-recovery", ".updates/installer.json", ".updates/highest.json"},
                 {".updates"}),
      picture_of(f.data), picture_of(f.data.parent_path() / "local.zelko.gui")};
}

}  // namespace velmora::update_recovery::testing
