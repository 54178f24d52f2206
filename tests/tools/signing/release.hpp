#pragma once
// Whole releases made from folders on disk, and the folders an installation
// receives them in: `update-seed` (first run) and `.updates/next` (an update
// staged by the backend, with plan.json and the staged skill packages).

#include <filesystem>
#include <optional>
#include <string>

#include "signing/material.hpp"

namespace velmora::signing {

namespace fs = std::filesystem;

// The FileEntry inventory of every regular file below `root`, paths relative
// with '/', ordered by path bytewise. Links and other special files are
// refused, and so is a path the updater would refuse (not UTF-8, not NFC, a
// forbidden character or Windows name): "Unsafe update path: {path}".
Result<JsonList> inventory_of_folder(const fs::path& root);

// A skills catalog of `root`, one skill per sub-folder (named by its id),
// skills ordered by id.
Result<JsonValue> skills_catalog_of_folder(const fs::path& root);

struct ReleaseSpec {
  fs::path resources;                   // the release's resources tree
  fs::path skills;                      // one folder per skill id
  std::optional<fs::path> seed_skills;  // the seed catalog's folder; default: `skills`
  std::string app_version = "0.5.5";
  std::string client_version = "0.5.5";
  std::string bootstrap_hash = std::string(64, '0');
  std::uint64_t sequence = 1;
  std::string channel = "test";
  std::string key_id = "velmora-test-1";
  std::string notes;
  JsonList components;
  JsonObject app_overrides;      // applied to app.json
  JsonObject catalog_overrides;  // applied to the signed catalog
};

struct Release {
  std::string app;           // app.json bytes
  std::string distribution;  // distribution.json bytes that app.json pins
  std::string skills;        // skills.json bytes
  std::string seed_skills;   // seed-skills.json bytes (the skills bytes when the same)
  std::string app_release_id;
  std::string skill_set_id;
  std::string seed_skill_set_id;
  std::string payload;  // the signed catalog payload
  std::string digest;   // SHA-256 of the payload
  JsonValue envelope;
};

// Builds every document of a release and signs its catalog with `key`.
Result<Release> make_release(const ReleaseSpec& spec, const KeyPair& key);

// Signs `payload` again into the release (after a test changed it).
void resign(Release& release, const KeyPair& key, std::string_view key_id, std::string payload);

// {"digest":…,"schema":1,"txId":…}
std::string plan_text(std::string_view tx_id, std::string_view digest);

// Writes the first-run seed: <install>/update-seed/{envelope.json,app.json,skills.json}.
// With `installed`, also what an installer leaves beside it: a copy of the
// release's resources and distribution.json.
Result<void> write_update_seed(const fs::path& install_root, const Release& release,
                               const fs::path* installed = nullptr);

// Stages an update as the backend does: <install>/.updates/next with
// plan.json, envelope.json, app.json, skills.json, seed-skills.json (only
// when it differs from skills.json) and a copy of `resources`.
Result<void> write_next(const fs::path& install_root, const Release& release, std::string_view tx_id,
                        const fs::path& resources);

// Copies each skill folder of `skills` to <data>/skill-store/staging/<txId>/<id>.
Result<void> stage_skill_packages(const fs::path& data_root, std::string_view tx_id, const fs::path& skills);

// Writes `bytes` to `path`, creating its parent folders.
Result<void> write_file(const fs::path& path, std::string_view bytes);

// Copies a tree of regular files and folders.
Result<void> copy_tree(const fs::path& from, const fs::path& to);

}  // namespace velmora::signing
