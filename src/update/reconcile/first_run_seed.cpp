/*
 * Turns the installer's update-seed folder into the first committed state. The seed record is read
 * and authorized for this installation. Its resources, skills and catalog sequence are put in
 * place before committed.json is written, and active.json comes last.
 */
#include "update/reconcile/first_run_seed.hpp"

#include "base/json/accessors.hpp"
#include "base/json/reader.hpp"
#include "base/text/utf8.hpp"
#include "update/catalog/watermark.hpp"
#include "update/reconcile/seed_skills.hpp"
#include "update/skill_store/skill_store.hpp"
#include "update/verification/seed_manifests.hpp"
#include "update/verification/verified_target.hpp"
#include "update_state/files/layout.hpp"
#include "update_state/files/limits.hpp"
#include "update_state/inventory/tree.hpp"
#include "update_state/records/state_files.hpp"

namespace velmora::update {

namespace fs = std::filesystem;
namespace layout = update_state::layout;
using base::JsonValue;
using update_state::Committed;

// No receipt is passed, and the data root is checked only after the skills file is parsed.
Result<Committed> read_first_run_seed(const UpdaterContext& context) {
  return read_seed_manifests({
      .seed = layout::update_seed_folder(context.installRoot),
      .dataRoot = context.dataRoot,
      .receipt = JsonValue(),
      .dataRootCheck = DataRootCheck::AfterSkillsParse,
  });
}

Result<void> seed_first_run(const UpdaterContext& context) {
  const Committed record = TRY(read_first_run_seed(context));
  const VerifiedTarget target = TRY(authorize_target(context, record));
  // The installed resources must match the authorized app inventory before anything in the data
  // directory is written.
  TRY(update_state::verify_inventory_tree(layout::resources_folder(context.installRoot),
                                          base::member_or_null(target.app, "files")));
  TRY(install_seed_skills(context, target.skills));
  TRY(accept_catalog_sequence(context.installRoot, target.catalog, target.catalogDigest));
  // Written only after packages and the watermark are in place, so a failure before it leaves no
  // committed.json and the next start runs the seed again.
  TRY(update_state::write_state_committed(layout::updates_path(context.installRoot, layout::kCommittedFile), record));
  return write_active_skill_set(context.dataRoot, record);
}

}  // namespace velmora::update
