#pragma once
// The first start of an installation: no committed.json yet, so the release
// the installer left in update-seed becomes the committed state, once the
// installed application files prove to be exactly that release.

#include "core/result.hpp"
#include "update/context/updater_context.hpp"
#include "update_state/records/committed.hpp"

namespace velmora::update {

// The committed record of <install>/update-seed for the context's data
// root (read_seed_manifests): origin "app-seed", no receipt, the seed skills
// active. skills.json is parsed before the data root is checked. Reads only;
// texts of the file and JSON readers, "Non-Unicode data root" and the skills
// catalog's.
Result<update_state::Committed> read_first_run_seed(const UpdaterContext& context);

// Commits that record: authorized for this installation, resources equal to
// its application inventory, its skill packages installed from the
// release's own skills folder (install_seed_skills), its catalog accepted by
// the replay watermark, then committed.json (the commit point) and
// active.json. What was written before a failure stays.
Result<void> seed_first_run(const UpdaterContext& context);

}  // namespace velmora::update
