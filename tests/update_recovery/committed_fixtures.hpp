#pragma once
// A recovery transaction past its commit point, as finalize leaves it when
// it is interrupted right after committed.json: the signed target in the
// install root, the target's skill store published whole into the data
// root, committed.json naming the target, and the record in phase
// "publishing" with its one publication.

#include <filesystem>
#include <string>

#include "base/json/reader.hpp"
#include "signing/release.hpp"
#include "update_recovery/copy/skill_store_staging.hpp"
#include "update_recovery/files/identity.hpp"
#include "update_recovery/intent_fixtures.hpp"
#include "update_recovery/recovery_fixtures.hpp"
#include "update_state/records/state_files.hpp"

namespace velmora::update_recovery::testing {

inline const fs::path kExecutable{std::string(platform::kExecutableName)};

// Puts the whole target in the install root, as a finished copy leaves it.
inline void install_target(RecoveryFixture& f) {
  write_file(f.install / kExecutable, f.bootstrap);
  ASSERT_TRUE(signing::copy_tree(f.seed.resources, f.install / "resources"));
  write_file(f.install / "distribution.json", f.seed.release.distribution);
  write_seed(f.install / "update-seed", f.seed);
}

// The files of the target's set as a "skill-store" publication lists them:
// relative to the store folder.
inline JsonValue store_publication_files(const RecoveryFixture& f) {
  const JsonValue catalog = *base::parse_strict_json(f.seed.release.skills, 1 << 20);
  JsonList files;
  const JsonList signed_files = *skill_set_data_files(catalog);
  for (JsonValue entry : signed_files) {
    entry.as_object()["path"] = entry.find("path")->as_string().substr(std::string("skill-store/").size());
    files.push_back(std::move(entry));
  }
  return JsonValue(std::move(files));
}

struct CommittedRecovery : RecoveryFixture {
  fs::path store = data / "skill-store";

  CommittedRecovery() {
    install_target(*this);
    const JsonValue catalog = *base::parse_strict_json(seed.release.skills, 1 << 20);
    auto staged = stage_skill_store(store, catalog, dir / "work" / "skills", false);
    EXPECT_TRUE(staged) << staged.error();
    intent.publications = {update_state::Publication{"skill-store", *recovery_identity(store), identity(data),
                                                     store_publication_files(*this), true}};
    intent.phase = "publishing";
    EXPECT_EQ(write(), "");
    auto committed = update_state::write_state_committed(install / ".updates" / "committed.json", intent.target);
    EXPECT_TRUE(committed) << committed.error();
  }

  // The active set the projection writes for the target.
  std::string active_text() const {
    return R"({"appReleaseId":")" + intent.target.appReleaseId + R"(","schema":1,"skillSetId":")" +
           intent.target.skillSetId + R"(","txId":null})";
  }
};

}  // namespace velmora::update_recovery::testing
