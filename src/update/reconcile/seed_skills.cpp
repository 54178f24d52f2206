/*
 * Installs the seed skill set from the installation folder after clearing any seed staging slot
 * left behind.
 */
#include "update/reconcile/seed_skills.hpp"

#include "update/skill_store/skill_store.hpp"
#include "update/transaction/folders.hpp"
#include "update_state/files/layout.hpp"
#include "update_state/files/reparse.hpp"

namespace velmora::update {

namespace layout = update_state::layout;

Result<void> install_seed_skills(const UpdaterContext& context, const base::JsonValue& catalog) {
  // Cleared first because install_one refuses to copy the seed into an existing staging entry.
  TRY(update_state::remove_tree(skill_staging_folder(context.dataRoot, layout::kSeedStagingSlot)));
  const std::filesystem::path source = layout::seed_skills_source(context.installRoot);
  return install_skill_packages(context.dataRoot, catalog, layout::kSeedStagingSlot, &source);
}

}  // namespace velmora::update
