#pragma once
// Seed folders: one signed release in the form the installer helper installs
// it (the setup program's payload, an installed update-seed, the copies a
// recovery keeps). Loading one checks every byte of the folder against the
// signed catalog and gives the installer target with its legacy baselines.
// Only reads.

#include <filesystem>
#include <optional>
#include <vector>

#include "base/json/value.hpp"
#include "core/result.hpp"
#include "update/trust/trust.hpp"
#include "update_state/records/committed.hpp"
#include "update_state/records/recovery_records.hpp"

namespace velmora::update_recovery {

struct InstallerSeed {
  // Origin "app-seed", receipt {"type":"installer"}, one proof per baseline.
  update_state::Committed target;
  // The "legacyBaseline" baseline first, then those of "legacyBaselines".
  std::vector<update_state::Baseline> baselines;
  // The seed's "repair-files" folder when the catalog lists repair files.
  std::optional<std::filesystem::path> repairSource;
  // Every file the folder holds, as a JSON array of FileEntry objects.
  base::JsonValue inventory;
};

// The installer target of the seed's envelope.json, app.json and skills.json
// for `data_root`, without proofs and without checking signatures
// (update::read_seed_manifests with the receipt {"type":"installer"}). The
// data root is checked before skills.json is parsed. Texts: the file texts,
// "Non-Unicode data root", the JSON texts, the skills catalog's.
Result<update_state::Committed> read_seed_manifests(const std::filesystem::path& seed,
                                                    const std::filesystem::path& data_root);

// The verified seed. Own texts, besides those of the reads, the target's
// verification, descriptors, inventories and proofs: "Installer envelope
// must use canonical bytes", "Invalid additional legacy baselines",
// "Unsupported additional published legacy installer", "Unsupported
// published legacy installer", "Invalid legacy bootstrap path", "Unsupported
// repair files schema".
Result<InstallerSeed> load_installer_seed(const std::filesystem::path& seed, const std::filesystem::path& data_root,
                                          const update::Trust& trust);

}  // namespace velmora::update_recovery
