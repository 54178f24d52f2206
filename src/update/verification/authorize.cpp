/*
 * Binds a verified Committed record to one installation by checking the data root, then running
 * full verification, then checking the bootstrap hash. Reading committed.json and the check made
 * at an open both go through this path.
 */
#include "base/text/utf8.hpp"
#include "update/verification/verified_target.hpp"
#include "update_state/files/layout.hpp"
#include "update_state/records/state_files.hpp"

namespace velmora::update {

using base::JsonValue;

Result<VerifiedTarget> authorize_target(const UpdaterContext& context, const update_state::Committed& record) {
  const std::string& data_root = context.dataRoot.native();
  // Both data-root checks come before verify_committed, so a record for another data directory
  // costs no signature work. The comparison is byte for byte, so "/data" and "/data/" differ.
  if (!base::is_valid_utf8(data_root)) return fail("Non-Unicode data root");
  if (record.dataRoot != data_root) return fail("Update belongs to another data root");
  VerifiedTarget target = TRY(verify_committed(record, context.trust));
  // A release built for another executable takes the installer, not an update.
  const JsonValue* required = target.catalog.find("requiredBootstrapHash");
  // An absent member fails like a different one, and the comparison is between JSON values, so the
  // member must match the context's hash in type as well as in content.
  if (required == nullptr || *required != JsonValue(context.bootstrapHash))
    return fail("A signed installer with a new bootstrap is required");
  return target;
}

Result<update_state::Committed> read_committed_state(const UpdaterContext& context) {
  update_state::Committed record = TRY(update_state::read_committed(
      update_state::layout::updates_path(context.installRoot, update_state::layout::kCommittedFile)));
  // The verified target is discarded; the caller receives the record.
  TRY(authorize_target(context, record));
  return record;
}

Result<void> check_committed_state(const UpdaterContext& context) {
  TRY(read_committed_state(context));
  return ok();
}

}  // namespace velmora::update
