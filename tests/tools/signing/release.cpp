/*
 * Builds a signed test release from folders on disk and writes it where an installation looks for
 * it. inventory_of_folder turns one tree into a path-sorted file list, and
 * skills_catalog_of_folder runs it once per skill sub-folder. make_release combines both into the
 * app.json and skills.json texts and a catalog payload, which resign hashes and signs. The writers
 * then take the finished Release: write_update_seed for a first run, and write_next with
 * stage_skill_packages for a staged update. All of them go through write_file and copy_tree, which
 * create missing folders and stop at the first error.
 */
#include "signing/release.hpp"

#include <algorithm>
#include <fstream>

#include "base/encoding/base64.hpp"
#include "base/encoding/sha256.hpp"
#include "base/json/writer.hpp"
#include "platform/files/files.hpp"
#include "update_state/files/layout.hpp"
#include "update_state/inventory/path_safety.hpp"

namespace velmora::signing {

namespace layout = update_state::layout;

using base::sha256_hex;
using base::write_json;

namespace {

Result<std::string> read_bytes(const fs::path& path) { return read_file(path.string()); }

std::string error_text(const std::error_code& ec, const fs::path& path) { return ec.message() + ": " + path.string(); }

}  // namespace

// Walks the whole tree first, collecting each regular file's relative path, and only then sorts
// and reads the files. A refused entry therefore ends the run before any content is read, and an
// empty tree gives an empty list.
Result<JsonList> inventory_of_folder(const fs::path& root) {
  std::error_code ec;
  std::vector<std::pair<std::string, fs::path>> files;
  fs::recursive_directory_iterator it(root, ec), end;
  if (ec) return fail(error_text(ec, root));
  for (; it != end; it.increment(ec)) {
    if (ec) return fail(error_text(ec, root));
    // symlink_status describes a link itself rather than its target, which is what lets the check
    // below refuse links instead of reading through them.
    const auto status = it->symlink_status(ec);
    if (ec) return fail(error_text(ec, it->path()));
    if (fs::is_directory(status)) continue;
    if (!fs::is_regular_file(status)) return fail("Not a regular file: " + it->path().string());
    std::string relative = fs::relative(it->path(), root).generic_string();
    // The same rule the updater applies to every inventory path: material it
    // would refuse is never made.
    if (auto safe = update_state::safe_update_path(relative); !safe)
      return fail(safe.error() + ": " + platform::display_path(it->path()));
    files.emplace_back(std::move(relative), it->path());
  }
  // Pairs sort by relative path first, bytewise, so "SKILL.md" precedes "scripts/run.py" because
  // 'S' sorts below 's'; the walk order itself is unspecified.
  std::sort(files.begin(), files.end());
  JsonList inventory;
  for (const auto& [relative, path] : files) {
    auto bytes = TRY(read_bytes(path));
    inventory.push_back(file_entry(relative, bytes));
  }
  return inventory;
}

Result<JsonValue> skills_catalog_of_folder(const fs::path& root) {
  std::error_code ec;
  std::vector<std::string> ids;
  for (fs::directory_iterator it(root, ec), end; it != end; it.increment(ec)) {
    if (ec) return fail(error_text(ec, root));
    if (it->is_directory()) ids.push_back(it->path().filename().string());
  }
  // A failing constructor leaves the iterator at end, and a failing increment can end the loop, so
  // the error code must be checked again here or such failures would pass unnoticed.
  if (ec) return fail(error_text(ec, root));
  std::sort(ids.begin(), ids.end());
  JsonList skills;
  for (const auto& id : ids) skills.push_back(skill_entry(id, TRY(inventory_of_folder(root / id))));
  return skills_catalog(std::move(skills));
}

// The steps follow what each document pins: the skill catalogs come first because app.json names
// the seed skill set, app.json comes next because the catalog describes its bytes, and the signed
// payload comes last.
Result<Release> make_release(const ReleaseSpec& spec, const KeyPair& key) {
  Release release;
  JsonValue skills = TRY(skills_catalog_of_folder(spec.skills));
  release.skills = write_json(skills);
  release.skill_set_id = skill_set_id(skills.find("skills")->as_list());
  if (spec.seed_skills) {
    JsonValue seed = TRY(skills_catalog_of_folder(*spec.seed_skills));
    release.seed_skills = write_json(seed);
    release.seed_skill_set_id = skill_set_id(seed.find("skills")->as_list());
  } else {
    // Without a seed folder the seed text and id equal the skills ones, which keeps
    // seed-skills.json out of the next folder and the compatible list at one entry.
    release.seed_skills = release.skills;
    release.seed_skill_set_id = release.skill_set_id;
  }

  AppSpec app;
  app.required_bootstrap_hash = spec.bootstrap_hash;
  app.files = TRY(inventory_of_folder(spec.resources));
  app.app_version = spec.app_version;
  app.client_version = spec.client_version;
  release.distribution = distribution_bytes(spec.app_version, spec.client_version);
  app.distribution = release.distribution;
  app.seed_skill_set = describe(release.seed_skills);
  app.components = spec.components;
  app.overrides = spec.app_overrides;
  release.app = app_bytes(app);
  release.app_release_id = sha256_hex(release.app);

  CatalogSpec catalog;
  catalog.sequence = spec.sequence;
  catalog.channel = spec.channel;
  catalog.required_bootstrap_hash = spec.bootstrap_hash;
  catalog.app_release = describe(release.app);
  catalog.skill_set = describe(release.skills);
  // The list always starts with the new skill set; the seed set is added only when its id differs,
  // so it never holds a duplicate.
  catalog.compatible_skill_sets = {release.skill_set_id};
  if (release.seed_skill_set_id != release.skill_set_id)
    catalog.compatible_skill_sets.push_back(release.seed_skill_set_id);
  catalog.notes = spec.notes;
  catalog.overrides = spec.catalog_overrides;
  resign(release, key, spec.key_id, catalog_payload(catalog));
  return release;
}

// The payload is moved into the release first, so digest and envelope are built from
// release.payload, since the parameter is empty after the move.
void resign(Release& release, const KeyPair& key, std::string_view key_id, std::string payload) {
  release.payload = std::move(payload);
  release.digest = sha256_hex(release.payload);
  release.envelope = envelope_value(key, key_id, release.payload);
}

std::string plan_text(std::string_view tx_id, std::string_view digest) {
  return write_json(JsonObject{{"schema", 1}, {"txId", std::string(tx_id)}, {"digest", std::string(digest)}});
}

Result<void> write_file(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(error_text(ec, path.parent_path()));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  // Checked after close so that a failed open, write or final flush all show up; a stream that
  // failed to open ignores the write and stays failed.
  if (!out) return fail("Cannot write " + path.string());
  return ok();
}

// Creating `to` first makes fs::copy place the contents of `from` inside it; same-named files are
// overwritten and other files in `to` are left in place.
Result<void> copy_tree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return fail(error_text(ec, to));
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
  if (ec) return fail(error_text(ec, from));
  return ok();
}

// Stops at the first failing write and leaves whatever was written before it.
Result<void> write_update_seed(const fs::path& install_root, const Release& release, const fs::path* installed) {
  const fs::path seed = layout::update_seed_folder(install_root);
  TRY(write_file(seed / "envelope.json", write_json(release.envelope)));
  TRY(write_file(seed / "app.json", release.app));
  TRY(write_file(seed / "skills.json", release.skills));
  if (installed) {
    TRY(copy_tree(*installed, layout::resources_folder(install_root)));
    TRY(write_file(layout::distribution_path(install_root), release.distribution));
  }
  return ok();
}

Result<void> write_next(const fs::path& install_root, const Release& release, std::string_view tx_id,
                        const fs::path& resources) {
  const fs::path next = layout::updates_path(install_root, layout::kNextFolder);
  TRY(write_file(next / layout::kPlanFile, plan_text(tx_id, release.digest)));
  TRY(write_file(next / "envelope.json", write_json(release.envelope)));
  TRY(write_file(next / "app.json", release.app));
  TRY(write_file(next / "skills.json", release.skills));
  // Written only when the seed catalog text differs from skills.json.
  if (release.seed_skills != release.skills) TRY(write_file(next / "seed-skills.json", release.seed_skills));
  TRY(copy_tree(resources, next / layout::kResourcesFolder));
  return ok();
}

// Each sub-folder of `skills` lands in staging/<tx_id>/<folder name>; top-level files are skipped,
// and the error code is rechecked after the loop as in skills_catalog_of_folder.
Result<void> stage_skill_packages(const fs::path& data_root, std::string_view tx_id, const fs::path& skills) {
  const fs::path staging = layout::skill_store_path(data_root, layout::kSkillStagingFolder) / tx_id;
  std::error_code ec;
  for (fs::directory_iterator it(skills, ec), end; it != end; it.increment(ec)) {
    if (ec) return fail(error_text(ec, skills));
    if (it->is_directory()) TRY(copy_tree(it->path(), staging / it->path().filename()));
  }
  if (ec) return fail(error_text(ec, skills));
  return ok();
}

}  // namespace velmora::signing
