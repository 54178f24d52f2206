/*
 * Builds a real installation for the update transaction tests. make_old_release and
 * make_new_release write release folders below <root>/material and sign them with the test key
 * pair. install_release turns one release into the committed state of <root>/install and
 * <root>/data, and stage_release lays a newer one out as pending for a transaction id.
 * prepare_update runs these steps in that order, and check_installed later compares the disk with
 * one release. test_trust and kBootstrapHash go into both signing and context opening, so the
 * contexts accept these releases.
 */
#include "install_fixture.hpp"

#include "base/encoding/base64.hpp"
#include "base/encoding/sha256.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "platform/files/resolved_path.hpp"
#include "signing/key.hpp"
#include "signing/material.hpp"
#include "update/context/open_context.hpp"
#include "update/skill_store/skill_store.hpp"
#include "update/verification/verified_target.hpp"
#include "update_state/files/bounded_read.hpp"
#include "update_state/files/layout.hpp"
#include "update_state/files/reparse.hpp"
#include "update_state/files/state_writer.hpp"
#include "update_state/inventory/tree.hpp"
#include "update_state/records/state_files.hpp"

namespace velmora::update::testing {

using base::JsonObject;
using base::JsonValue;

// Takes the key id, channel, platform, base URL and insecure flag from the test trust spec. It
// adds the base64 DER public key of the same key pair that make_release signs with.
Trust test_trust() {
  const signing::TrustSpec spec = signing::test_trust_spec();
  return Trust{spec.key_id,   base::encode_base64(signing::public_key_der(signing::test_key_pair())),
               spec.channel,  spec.platform,
               spec.base_url, spec.allow_insecure};
}

// This one value goes into every release spec's bootstrap_hash and into every test context.
const std::string kBootstrapHash = base::sha256_hex("the running executable");

fs::path install_root_of(const fs::path& root) { return root / "install"; }
fs::path data_root_of(const fs::path& root) { return root / "data"; }

// Opens in desktop mode, with check_committed_state as the committed-state check.
Result<UpdaterContext> open_test_context(const fs::path& root) {
  return open_updater_context(install_root_of(root), data_root_of(root), test_trust(), kBootstrapHash,
                              ContextMode::desktop, check_committed_state);
}

namespace {

// Fills the release spec from the folder's resources and skills subfolders and the test trust's
// channel and key id, then signs it. If signing fails, TRY returns that error and made is dropped.
Result<TestRelease> make_release(const fs::path& folder, std::uint64_t sequence, std::string version,
                                 base::JsonList components) {
  TestRelease made{{}, folder / "resources", folder / "skills"};
  signing::ReleaseSpec spec;
  spec.resources = made.resources;
  spec.skills = made.skills;
  spec.app_version = version;
  spec.bootstrap_hash = kBootstrapHash;
  spec.sequence = sequence;
  spec.channel = signing::test_trust_spec().channel;
  spec.key_id = signing::test_trust_spec().key_id;
  spec.components = std::move(components);
  made.release = TRY(signing::make_release(spec, signing::test_key_pair()));
  return made;
}

// The callers pass a revision of 64 copies of one digit. This lets a test keep a revision while
// changing the version, as ui does between the releases.
JsonValue component(std::string id, std::string version, std::string revision) {
  return JsonObject{{"id", std::move(id)}, {"revision", std::move(revision)}, {"version", std::move(version)}};
}

}  // namespace

// Sequence 1, version 0.5.5. The component "gone" exists only here, so the new release drops it.
Result<TestRelease> make_old_release(const fs::path& root) {
  const fs::path folder = root / "material" / "old";
  TRY(signing::write_file(folder / "resources/app/server.js", "old server\n"));
  TRY(signing::write_file(folder / "resources/app/backend/update-health.js", "old health\n"));
  TRY(signing::write_file(folder / "resources/node/node", "old runtime\n"));
  TRY(signing::write_file(folder / "skills/alpha/SKILL.md", "alpha\n"));
  TRY(signing::write_file(folder / "skills/beta/SKILL.md", "beta one\n"));
  TRY(signing::write_file(folder / "skills/delta/SKILL.md", "delta\n"));
  return make_release(folder, 1, "0.5.5",
                      {component("core", "1.0.0", std::string(64, '1')), component("ui", "2.0.0", std::string(64, '2')),
                       component("gone", "1.0.0", std::string(64, '3'))});
}

// The folder carries the sequence, for example material/new-2, so releases with different
// sequences keep separate material.
Result<TestRelease> make_new_release(const fs::path& root, std::uint64_t sequence, const RuntimeFiles& runtime) {
  const fs::path folder = root / "material" / ("new-" + std::to_string(sequence));
  TRY(signing::write_file(folder / "resources/app/server.js", "new server\n"));
  TRY(signing::write_file(folder / "resources/app/backend/update-health.js", runtime.health));
  TRY(signing::write_file(folder / "resources/app/extra.js", "only in the new release\n"));
  TRY(signing::write_file(folder / "resources/node/node", runtime.node));
  std::error_code error;
  // The runtime file gets the owner execute bit so the real health runner can start it. A
  // permissions error ends the call with the system's message.
  fs::permissions(folder / "resources/node/node", fs::perms::owner_exec, fs::perm_options::add, error);
  if (error) return fail(error.message());
  TRY(signing::write_file(folder / "skills/alpha/SKILL.md", "alpha\n"));
  TRY(signing::write_file(folder / "skills/beta/SKILL.md", "beta two\n"));
  TRY(signing::write_file(folder / "skills/gamma/SKILL.md", "gamma\n"));
  TRY(signing::write_file(folder / "skills/gamma/scripts/run.py", "print('gamma')\n"));
  // core unchanged, ui's version changed with the same revision, new added.
  return make_release(folder, sequence, "0.5.6",
                      {component("core", "1.0.0", std::string(64, '1')), component("ui", "2.1.0", std::string(64, '2')),
                       component("new", "0.1.0", std::string(64, '4'))});
}

// Sets schema 1 and stores the app and skills documents as base64. No receipt is set.
update_state::Committed seed_record(const signing::Release& release, const fs::path& data_root) {
  update_state::Committed record;
  record.schema = 1;
  record.dataRoot = data_root.string();
  record.appReleaseId = release.app_release_id;
  record.skillSetId = release.skill_set_id;
  record.envelope = release.envelope;
  record.appBase64 = base::encode_base64(release.app);
  record.skillsBase64 = base::encode_base64(release.skills);
  record.origin = "app-seed";
  return record;
}

// The steps run in order: resources, distribution.json, and an empty conversations list, then the
// skill packages, highest.json, committed.json, and finally active.json.
Result<void> install_release(const fs::path& root, const TestRelease& old) {
  const fs::path install = install_root_of(root);
  const fs::path data = data_root_of(root);
  TRY(signing::copy_tree(old.resources, install / "resources"));
  TRY(signing::write_file(install / "distribution.json", old.release.distribution));
  TRY(signing::write_file(data / "conversations.json", R"({"version":2,"conversations":[]})"));
  // The data folder must exist here because fs::canonical throws otherwise. The canonical path is
  // what the record and the skill store receive.
  const fs::path canonical_data = fs::canonical(data);
  // The parse is limited to 1 << 23 bytes, which is 8 MiB.
  const JsonValue skills = TRY(base::parse_strict_json(old.release.skills, 1 << 23));
  TRY(install_skill_packages(canonical_data, skills, "seed", &old.skills));
  // Installing under "seed" can leave a staging folder behind. It is removed so the installed
  // state holds no staged work.
  TRY(update_state::remove_tree(canonical_data / "skill-store" / "staging"));
  const update_state::Committed record = seed_record(old.release, canonical_data);
  // The sequence 1 matches the one make_old_release signs.
  TRY(update_state::write_state_value(install / ".updates/highest.json",
                                      JsonObject{{"digest", old.release.digest}, {"sequence", 1}}));
  TRY(update_state::write_state_committed(install / ".updates/committed.json", record));
  return write_active_skill_set(canonical_data, record);
}

// Writes <install>/.updates/next with the plan for tx_id, then the skill packages into the data
// root's staging for the same id.
Result<void> stage_release(const fs::path& root, const TestRelease& release, std::string_view tx_id) {
  TRY(signing::write_next(install_root_of(root), release.release, tx_id, release.resources));
  return signing::stage_skill_packages(data_root_of(root), tx_id, release.skills);
}

Result<PreparedUpdate> prepare_update(const fs::path& root, const RuntimeFiles& runtime) {
  // Both releases are made before anything is installed, and the new one gets sequence 2. Any
  // failure returns before the installation is touched.
  PreparedUpdate prepared{TRY(make_old_release(root)), TRY(make_new_release(root, 2, runtime))};
  TRY(install_release(root, prepared.old));
  TRY(stage_release(root, prepared.fresh, kTxId));
  return prepared;
}

// Checks run from cheapest to fullest, and the first difference found is returned as text.
Result<void> check_installed(const fs::path& root, const UpdaterContext& context, const TestRelease& release) {
  const fs::path install = install_root_of(root);
  const fs::path data = context.dataRoot;
  // A journal still present means a transaction has not finished, whatever the other files say.
  if (platform::path_exists(update_state::layout::updates_path(install, update_state::layout::kJournalFile)))
    return fail("a journal is pending");
  const update_state::Committed committed = TRY(read_committed_state(context));
  if (committed.appReleaseId != release.release.app_release_id) return fail("committed.json names another release");
  if (committed.skillSetId != release.release.skill_set_id) return fail("committed.json names another skill set");
  const JsonValue app = TRY(base::parse_strict_json(release.release.app, 1 << 23));
  // Compares the installed resources with the "files" inventory in the release's app document.
  if (auto tree = update_state::verify_inventory_tree(install / "resources", *app.find("files")); !tree)
    return fail("resources: " + tree.error());
  // Reads at most 1 << 20 bytes, which is 1 MiB, and compares them byte for byte.
  const std::string distribution = TRY(update_state::read_bounded_file(install / "distribution.json", 1 << 20));
  if (distribution != release.release.distribution) return fail("distribution.json holds other bytes");
  const JsonValue active = TRY(update_state::read_json_file(data / "skill-store/active.json"));
  // Both ids must match, so an active.json left from another release fails here.
  if (*active.find("skillSetId") != JsonValue(release.release.skill_set_id) ||
      *active.find("appReleaseId") != JsonValue(release.release.app_release_id))
    return fail("active.json names another set: " + base::write_json(active));
  const JsonValue skills = TRY(base::parse_strict_json(release.release.skills, 1 << 23));
  // Checks every skill package named in the release's skills document against the data root.
  if (auto packages = verify_skill_packages(data, skills); !packages) return fail("packages: " + packages.error());
  return ok();
}

}  // namespace velmora::update::testing
