/*
 * Loads a seed folder and checks that it matches the signed catalog. The manifests are read and
 * the committed target is verified against `trust`. The envelope on disk must be byte-identical to
 * its canonical rewrite. An inventory is then built of every file the folder must hold: the
 * envelope, the app and skills descriptors, each legacy baseline's descriptor and its skill files,
 * and any repair files. The folder tree is checked against that inventory, and finally the
 * historical proofs are verified over the LegacyProvenance records that the baselines added to the
 * target.
 */
#include "update_recovery/model/installer_seed.hpp"

#include <string>
#include <string_view>

#include "base/encoding/base64.hpp"
#include "base/encoding/sha256.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/text/utf8.hpp"
#include "platform/basics/host.hpp"
#include "update/catalog/descriptor.hpp"
#include "update/history/historical_proofs.hpp"
#include "update/history/legacy_installers.hpp"
#include "update/skill_store/skills_catalog.hpp"
#include "update/verification/seed_manifests.hpp"
#include "update/verification/verified_target.hpp"
#include "update_recovery/copy/verified_copy.hpp"
#include "update_state/files/bounded_read.hpp"
#include "update_state/files/layout.hpp"
#include "update_state/files/limits.hpp"
#include "update_state/inventory/inventory.hpp"
#include "update_state/inventory/path_safety.hpp"
#include "update_state/inventory/tree.hpp"

namespace velmora::update_recovery {

namespace fs = std::filesystem;
namespace layout = update_state::layout;
using base::JsonList;
using base::JsonObject;
using base::JsonValue;
using update_state::Baseline;
using update_state::Committed;
using update_state::kDescriptorLimit;
using update_state::LegacyProvenance;

namespace {

// One legacy baseline the catalog asks the seed to carry.
struct BaselineSource {
  // The installer hash this baseline's descriptor must name in "installerSha256".
  std::string installer_sha256;
  // Seed-relative path of the descriptor file; it is also the path its inventory entry is recorded
  // under.
  std::string descriptor_path;
  // Prefix under which each skill's files are listed, as skills_path/skill id/file path.
  std::string skills_path;
  std::string reference;  // the proof's reference
  JsonValue descriptor;   // the catalog's descriptor value
};

// A top-level "legacyBaseline" gives the first source, at fixed layout paths. "legacyBaselines"
// must be an object keyed by installer hash, and any key other than the second legacy installer's
// hash fails. A catalog with neither member gives an empty list, so no baselines are loaded.
Result<std::vector<BaselineSource>> baseline_sources(const JsonValue& catalog) {
  std::vector<BaselineSource> sources;
  if (const JsonValue* single = catalog.find("legacyBaseline")) {
    sources.push_back({std::string(update::first_legacy_installer_sha256()), std::string(layout::kLegacyBaselineFile),
                       std::string(layout::kLegacySkillsFolder), "legacyBaseline", *single});
  }
  if (const JsonValue* named = catalog.find("legacyBaselines")) {
    if (!named->is_object()) return fail("Invalid additional legacy baselines");
    for (const auto& [name, value] : named->as_object()) {
      if (name != update::second_legacy_installer_sha256())
        return fail("Unsupported additional published legacy installer");
      // For a key H, the descriptor is at kLegacyBaselinesFolder/H plus the suffix, the skills are
      // under kLegacySkillSetsFolder/H, and the reference is "legacyBaselines/H".
      sources.push_back({name,
                         std::string(layout::kLegacyBaselinesFolder) + "/" + name +
                             std::string(layout::kLegacyBaselineDescriptorSuffix),
                         std::string(layout::kLegacySkillSetsFolder) + "/" + name, "legacyBaselines/" + name, value});
    }
  }
  return sources;
}

// Compares against JsonValue(1), so an absent member or a value of another type is not one.
bool is_integer_one(const JsonValue* value) { return value != nullptr && *value == JsonValue(1); }

// The descriptor must have schema 1 and name exactly this source's installer. It must also list an
// application inventory within kMaxApplicationFiles, carry a verifiable skills catalog, and hold a
// single bootstrap entry whose path is the platform executable name.
Result<void> check_baseline_descriptor(const JsonValue& baseline, std::string_view installer_sha256) {
  const JsonValue* installer = baseline.find("installerSha256");
  if (!is_integer_one(baseline.find("schema")) || installer == nullptr || !installer->is_string() ||
      installer->as_string() != installer_sha256)
    return fail("Unsupported published legacy installer");
  TRY(update_state::validate_file_inventory(baseline.find("files"), update_state::kMaxApplicationFiles));
  const JsonValue* skills = baseline.find("skills");
  // A missing "skills" member is handed to the verifier as a default JsonValue instead of a null
  // pointer.
  TRY(update::verify_skills_catalog(skills != nullptr ? *skills : JsonValue()));
  const JsonValue* bootstrap = baseline.find("bootstrap");
  // Wrapping the bootstrap in a one-element list reuses the inventory validator with a limit of 1;
  // a missing bootstrap is passed as a null element.
  TRY(update_state::validate_file_inventory(JsonValue(JsonList{bootstrap != nullptr ? *bootstrap : JsonValue()}), 1));
  const JsonValue* path = bootstrap->find("path");
  if (path == nullptr || *path != JsonValue(std::string(platform::kExecutableName)))
    return fail("Invalid legacy bootstrap path");
  return ok();
}

// A copy of a listed entry stored under another path.
JsonValue entry_at(const JsonValue& entry, std::string path) {
  // Keeps every other member of the entry and replaces only "path", so the entry's listed data is
  // checked at the new location in the seed.
  JsonValue copy = entry;
  copy.as_object()["path"] = JsonValue(std::move(path));
  return copy;
}

}  // namespace

// Marks the target with an installer receipt and asks for the data root to be checked before
// skills.json is parsed.
Result<Committed> read_seed_manifests(const fs::path& seed, const fs::path& data_root) {
  return update::read_seed_manifests({
      .seed = seed,
      .dataRoot = data_root,
      .receipt = JsonValue(JsonObject{{"type", JsonValue("installer")}}),
      .dataRootCheck = update::DataRootCheck::BeforeSkillsParse,
  });
}

Result<InstallerSeed> load_installer_seed(const fs::path& seed, const fs::path& data_root, const update::Trust& trust) {
  InstallerSeed loaded;
  loaded.target = TRY(read_seed_manifests(seed, data_root));
  // The catalog used below comes from the verified target, not from the raw envelope.
  const update::VerifiedTarget verified = TRY(update::verify_committed(loaded.target, trust));
  const JsonValue& catalog = verified.catalog;

  // Any byte difference between envelope.json and the re-serialised envelope, such as spacing or
  // member order, rejects the seed. The canonical text is what the inventory records.
  const std::string canonical = base::write_json(loaded.target.envelope);
  const std::string envelope_bytes =
      TRY(update_state::read_bounded_file(seed / layout::kEnvelopeFile, update_state::kCatalogLimit));
  if (envelope_bytes != canonical) return fail("Installer envelope must use canonical bytes");

  JsonList inventory;
  inventory.push_back(file_entry_for_bytes(layout::kEnvelopeFile, canonical));
  // The app and skills descriptor entries are built from the bytes decoded from the target's
  // base64, so the files in the folder must equal those bytes.
  inventory.push_back(
      file_entry_for_bytes(layout::kAppDescriptorFile, TRY(base::decode_canonical_base64(loaded.target.appBase64))));
  inventory.push_back(file_entry_for_bytes(layout::kSkillsDescriptorFile,
                                           TRY(base::decode_canonical_base64(loaded.target.skillsBase64))));

  const std::vector<BaselineSource> sources = TRY(baseline_sources(catalog));
  for (const BaselineSource& source : sources) {
    // The path is checked before it is joined to the seed folder.
    const fs::path relative = TRY(update_state::safe_update_path(source.descriptor_path));
    const std::string bytes = TRY(update_state::read_bounded_file(seed / relative, kDescriptorLimit));
    // The descriptor bytes are verified against the descriptor value the catalog gives for this
    // baseline.
    JsonValue baseline = TRY(update::verify_descriptor(bytes, &source.descriptor));
    TRY(check_baseline_descriptor(baseline, source.installer_sha256));
    inventory.push_back(file_entry_for_bytes(source.descriptor_path, bytes));
    // The dereference relies on check_baseline_descriptor having already verified "skills".
    const update::SkillsCatalog skills = TRY(update::read_skills_catalog(*baseline.find("skills")));
    for (const update::SkillEntry& skill : skills.skills) {
      for (const JsonValue& entry : skill.files->as_list()) {
        inventory.push_back(
            entry_at(entry, source.skills_path + "/" + skill.id + "/" + entry.find("path")->as_string()));
      }
    }
    // One base64 text of the raw descriptor bytes is shared by the provenance record and the
    // Baseline.
    const std::string base64 = base::encode_base64(bytes);
    loaded.target.legacyProvenance.push_back(LegacyProvenance{loaded.target.envelope, source.reference, base64});
    loaded.baselines.push_back(Baseline{std::move(baseline), source.descriptor, source.skills_path, base64});
  }

  // Repair files are optional, and repairSource is set only when the catalog lists them.
  if (const JsonValue* repair = catalog.find("repairFiles")) {
    const std::string bytes =
        TRY(update_state::read_bounded_file(seed / layout::kRepairFilesDescriptorFile, kDescriptorLimit));
    const JsonValue list = TRY(update::verify_descriptor(bytes, repair));
    if (!is_integer_one(list.find("schema"))) return fail("Unsupported repair files schema");
    inventory.push_back(file_entry_for_bytes(std::string(layout::kRepairFilesDescriptorFile), bytes));
    const auto files =
        TRY(update_state::validate_file_inventory(list.find("files"), update_state::kMaxApplicationFiles));
    // Each listed repair file is expected under the repair-files folder of the seed.
    for (const JsonValue& entry : files)
      inventory.push_back(
          entry_at(entry, std::string(layout::kRepairFilesFolder) + "/" + entry.find("path")->as_string()));
    loaded.repairSource = seed / layout::kRepairFilesFolder;
  }

  loaded.inventory = JsonValue(std::move(inventory));
  // The whole folder is checked against the finished inventory before the proofs are verified.
  TRY(update_state::verify_inventory_tree(seed, loaded.inventory));
  TRY(update::verify_historical_proofs(loaded.target.legacyProvenance, trust));
  return loaded;
}

}  // namespace velmora::update_recovery
