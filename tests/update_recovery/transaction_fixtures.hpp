#pragma once
// A prepared installation transaction on real files, as prepare leaves it:
// optionally an old installation with its committed state live and its
// verified backups in the workspace, the four placeholders, a profile folder
// in one of the four situations prepare knows (an existing data directory,
// a fresh one waiting in the data stage, an adopted legacy folder with or
// without an empty data directory), a saved conversation, and the record in
// phase "prepared". Also what the setup program and the helper do around
// the transaction: fill the placeholders, cancel, answer the health check.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/encoding/base64.hpp"
#include "fixtures/error_text.hpp"
#include "platform/basics/test_hooks.hpp"
#include "signing/release.hpp"
#include "update_recovery/committed_fixtures.hpp"
#include "update_recovery/files/identity.hpp"
#include "update_recovery/intent_fixtures.hpp"
#include "update_recovery/recovery_fixtures.hpp"
#include "update_recovery/transaction/installer_control.hpp"
#include "update_recovery/transaction/recovery_transaction.hpp"
#include "update_state/files/bounded_read.hpp"
#include "update_state/files/layout.hpp"
#include "update_state/records/committed.hpp"
#include "update_state/records/state_files.hpp"

namespace velmora::update_recovery::testing {

namespace layout = update_state::layout;

// An old installation's release: its own resources, executable and seed.
struct OldInstallation {
  std::string bootstrap = "old bootstrap bytes";
  SeedMaterial seed;
  update_state::Committed committed;
};

inline OldInstallation make_old(RecoveryFixture& f) {
  OldInstallation old;
  SeedSpec spec;
  spec.server = "old server\n";
  spec.bootstrap_hash = base::sha256_hex(old.bootstrap);
  old.seed = make_seed(f.dir / "old-work", spec);
  write_seed(f.dir / "old-seed", old.seed);
  old.committed = load_installer_seed(f.dir / "old-seed", f.data, f.context.trust)->target;
  return old;
}

// A release whose resources carry its seed skills where finalize stages
// them from.
inline SeedSpec installable_release(bool legacy_baseline = false) {
  SeedSpec spec;
  spec.first_baseline = legacy_baseline;
  spec.change = [](signing::ReleaseSpec& release) {
    // The path is relative to the installation, whose resources folder this is.
    const fs::path skills = release.resources.parent_path() / layout::kSeedSkillsSourcePath;
    fs::create_directories(skills.parent_path());
    fs::copy(release.skills, skills, fs::copy_options::recursive);
  };
  return spec;
}

enum class ProfileCase { existing, fresh, legacy_over_empty, legacy_only };

inline const char* profile_name(ProfileCase c) {
  switch (c) {
    case ProfileCase::existing: return "existing data directory";
    case ProfileCase::fresh: return "fresh profile";
    case ProfileCase::legacy_over_empty: return "legacy folder over an empty data directory";
    case ProfileCase::legacy_only: return "legacy folder, no data directory";
  }
  return "";
}

struct TransactionSpec {
  bool upgrade = false;  // an old committed installation is live
  ProfileCase profile = ProfileCase::existing;
  bool receipt = false;          // the profile plan carries a migration receipt
  bool legacy_baseline = false;  // the release carries a legacy baseline and its skills
};

// Every entry below `root` (links not followed): "dir", "link" or the file's
// bytes, by generic relative path. Paths in `skip` and below them are left out.
using Tree = std::map<std::string, std::string>;

inline Tree tree_of(const fs::path& root, const std::vector<std::string>& skip = {}) {
  Tree tree;
  if (!fs::exists(fs::symlink_status(root))) return tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string relative = it->path().lexically_relative(root).generic_string();
    if (std::ranges::find(skip, relative) != skip.end()) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink()) {
      tree[relative] = "link";
    } else if (it->is_directory()) {
      tree[relative] = "dir";
    } else {
      tree[relative] = velmora::testing::read_text(it->path());
    }
  }
  return tree;
}

inline const std::string kConversations =
    R"({"activeConversationId":"c1","conversations":[{"id":"c1","pinOrigin":"none"}],"version":2})";

struct PreparedTransaction : RecoveryFixture {
  TransactionSpec spec;
  std::optional<OldInstallation> old;
  fs::path legacy = layout::legacy_profile_folder(data);
  fs::path profile;  // where the profile folder lies before copying
  Tree install_before;
  Tree profile_before;

  explicit PreparedTransaction(TransactionSpec s = {})
      : RecoveryFixture(installable_release(s.legacy_baseline)), spec(s) {
    const fs::path updates = install / layout::kUpdatesFolder;
    for (update_state::MetadataSnapshot& snapshot : intent.metadata)
      if (snapshot.scope == "install") snapshot.parentIdentity = identity(updates);
    if (spec.upgrade) install_old();
    make_placeholders();
    make_profile();
    if (spec.receipt) intent.profile.receipt = receipt();
    EXPECT_EQ(write(), "");
    install_before = install_tree();
    profile_before = tree_of(profile);
  }

  static JsonValue receipt() {
    return JsonValue(JsonObject{{"baselineSha256", std::string(64, 'b')},
                                {"conversationIds", JsonList{"c1"}},
                                {"establishedAt", 1'700'000'000},
                                {"inputSha256", base::sha256_hex(kConversations)},
                                {"receiptId", std::string(64, 'd')},
                                {"schema", 1},
                                {"skillSetId", std::string(64, 'e')}});
  }

  // The installation as a user sees it: everything but the transaction's
  // own record and workspace.
  Tree install_tree() const { return tree_of(install, {".updates/installer.json", ".updates/installer-recovery"}); }

  fs::path record() const { return recovery_intent_path(install); }

  // What the setup program does after copying: the new release written
  // into the placeholders now in the live places.
  void fill() { install_target(*this); }

  // The record as it is on disk now.
  update_state::RecoveryIntent on_disk() const {
    auto read = update_state::read_json_file(record());
    EXPECT_TRUE(read) << read.error();
    auto decoded = update_state::read_record<update_state::RecoveryIntent>(read.value_or(JsonValue()));
    EXPECT_TRUE(decoded) << decoded.error();
    return decoded.value_or(update_state::RecoveryIntent{});
  }

 private:
  void install_old() {
    old = make_old(*this);
    ASSERT_TRUE(signing::copy_tree(old->seed.resources, install / "resources"));
    write_file(install / kExecutable, old->bootstrap);
    write_file(install / "distribution.json", old->seed.release.distribution);
    write_seed(install / "update-seed", old->seed);
    ASSERT_TRUE(update_state::write_state_committed(install / ".updates" / "committed.json", old->committed));

    const fs::path backups = workspace / layout::kRecoveryBackupFolder;
    ASSERT_TRUE(signing::copy_tree(old->seed.resources, backups / "resources"));
    write_file(backups / kExecutable, old->bootstrap);
    write_file(backups / "distribution.json", old->seed.release.distribution);
    write_seed(backups / "update-seed", old->seed);
    intent.previous.state = old->committed;
    intent.oldSeed = true;
    intent.metadata[0].bytes = base::encode_base64(*update_state::encode_committed(old->committed));
    for (update_state::RecoveryRoot& root : intent.roots) {
      root.original = *recovery_identity(install / root.name);
      root.backup = *recovery_identity(backups / root.name);
    }
  }

  void make_placeholders() {
    const fs::path candidates = workspace / layout::kRecoveryCandidateFolder;
    for (update_state::RecoveryRoot& root : intent.roots) {
      const fs::path placeholder = candidates / root.name;
      if (root.name == layout::kResourcesFolder || root.name == layout::kUpdateSeedFolder) {
        fs::create_directories(placeholder);
      } else {
        write_file(placeholder, "");
      }
      root.candidate = *recovery_identity(placeholder);
    }
  }

  void make_profile() {
    switch (spec.profile) {
      case ProfileCase::existing: profile = data; break;
      case ProfileCase::fresh:
        fs::remove_all(data);
        profile = stage / layout::kRecoveryNewDataFolder;
        fs::create_directories(profile);
        intent.dataBefore.reset();
        break;
      case ProfileCase::legacy_over_empty:
      case ProfileCase::legacy_only:
        if (spec.profile == ProfileCase::legacy_only) {
          fs::remove_all(data);
          intent.dataBefore.reset();
        }
        profile = legacy;
        fs::create_directories(profile);
        intent.legacyIdentity = identity(profile);
        break;
    }
    intent.dataIdentity = identity(profile);
    // A fresh profile is empty; the others hold a saved conversation.
    if (spec.profile != ProfileCase::fresh) {
      write_file(profile / layout::kConversationsFile, kConversations);
      intent.profile.indexSha = base::sha256_hex(kConversations);
    }
  }
};

// Copying, then the setup program's writes.
inline void copy_and_fill(PreparedTransaction& f) {
  ASSERT_EQ(velmora::testing::error_text(begin_recovery_copying(f.context)), "");
  f.fill();
}

inline std::string active_text(const PreparedTransaction& f) {
  return R"({"appReleaseId":")" + f.intent.target.appReleaseId + R"(","schema":1,"skillSetId":")" +
         f.intent.target.skillSetId + R"(","txId":null})";
}

inline bool target_committed(const PreparedTransaction& f) {
  const fs::path file = f.install / ".updates" / "committed.json";
  if (!fs::exists(file)) return false;
  auto committed = update_state::read_committed(file);
  return committed && update_state::committed_json_equal(*committed, f.intent.target);
}

// The old installation and profile, exactly, and no record.
inline void expect_old_state(const PreparedTransaction& f) {
  EXPECT_FALSE(fs::exists(f.record()));
  EXPECT_EQ(f.install_tree(), f.install_before);
  EXPECT_EQ(recovery_identity(f.profile).value_or("absent"), f.intent.dataIdentity);
  EXPECT_EQ(tree_of(f.profile), f.profile_before);
  if (f.spec.profile == ProfileCase::legacy_over_empty) {
    EXPECT_EQ(recovery_identity(f.data).value_or("absent"), *f.intent.dataBefore);
    EXPECT_TRUE(fs::is_empty(f.data));
  } else if (f.profile != f.data) {
    EXPECT_FALSE(fs::exists(f.data));
  }
}

// The helper's side of a finalize: the probes answer true from the
// `cancel_at`-th on (probe 2 being the one after the health check), and the
// health check answers `health_error` when it is set.
struct FakeControl {
  int cancel_at = 0;  // 0: never
  std::string health_error;
  std::function<void()> during_health;
  int probes = 0;
  int health_runs = 0;
  std::optional<JsonValue> expected;
  fs::path health_workspace;

  bool next_probe() {
    ++probes;
    return cancel_at != 0 && probes >= cancel_at;
  }

  InstallerControl control() {
    InstallerControl c;
    c.cancelled = [this] { return next_probe(); };
    c.health_check = [this](const fs::path& workspace, const JsonValue& expectation) -> Result<void> {
      ++health_runs;
      health_workspace = workspace;
      expected = expectation;
      if (during_health) during_health();
      if (!health_error.empty()) return fail(health_error);
      if (next_probe()) return fail("Installer cancelled before commit");
      return ok();
    };
    return c;
  }
};

// Runs `operation` in a forked child that SIGKILLs itself the `occurrence`-th
// time the named point is reached (any detail). True when it was killed
// there; false when the operation ended before reaching it.
inline bool killed_at(std::string_view point, int occurrence, const std::function<Result<void>()>& operation) {
  const pid_t child = ::fork();
  if (child == 0) {
    auto seen = std::make_shared<int>(0);
    platform::test_hooks::set_observer(
        [name = std::string(point), occurrence, seen](std::string_view reached, std::string_view) {
          if (reached == name && ++*seen == occurrence) std::raise(SIGKILL);
        });
    ::alarm(120);
    const bool done = operation().has_value();
    ::_exit(done ? 0 : 1);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return false;
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

}  // namespace velmora::update_recovery::testing
