#include "update/reconcile/reconcile.hpp"

namespace velmora::update {

Result<void> reconcile_update_state(const UpdaterContext&) {
  // Not yet carried out: finishing or refusing interrupted installer work,
  // rolling a journalled transaction forward or back, seeding a first run
  // from `update-seed` and re-projecting the active skill set. Until that
  // lands every state counts as consistent, so the desktop starts as it
  // would on an installation with nothing to reconcile.
  return ok();
}

}  // namespace velmora::update
