/*
 * Moves a schema-1 installation into phase "copying". It checks the pending legacy migration
 * input, rewrites the intent with the new phase and sets a legacy launcher aside. A rerun is
 * accepted, because read_installer_intent admits an intent that is already in "copying".
 */
#include <system_error>

#include "base/encoding/sha256.hpp"
#include "base/json/accessors.hpp"
#include "base/json/reader.hpp"
#include "platform/basics/host.hpp"
#include "platform/files/files.hpp"
#include "platform/files/resolved_path.hpp"
#include "update_installer/installer_intent.hpp"
#include "update_state/files/bounded_read.hpp"
#include "update_state/files/layout.hpp"
#include "update_state/files/limits.hpp"
#include "update_state/files/reparse.hpp"
#include "update_state/files/state_writer.hpp"
#include "update_state/records/state_files.hpp"

namespace velmora::update_installer {

namespace fs = std::filesystem;
namespace layout = update_state::layout;
using base::JsonValue;
using base::member_or_null;

namespace {

// A legacy skill migration prepared from conversations.json must still match
// that file, unless the application has already applied it (then the index
// may have changed since).
Result<void> check_legacy_migration_input(const fs::path& data_root) {
  const fs::path receipt_path = data_root / layout::kLegacyMigrationReceiptFile;
  // Without a receipt there is no pending migration, so nothing is checked.
  if (!platform::path_exists(receipt_path)) return ok();
  const JsonValue receipt = TRY(update_state::read_json_file(receipt_path));
  const std::string conversations =
      TRY(update_state::read_bounded_file(data_root / layout::kConversationsFile, update_state::kStateFileLimit));
  const JsonValue index = TRY(base::parse_strict_json(conversations, update_state::kStateFileLimit));
  const JsonValue applied = member_or_null(member_or_null(index, "legacySkillMigration"), "receiptId");
  // The index already names this receipt as applied, so its input hash no longer has to match.
  if (applied == member_or_null(receipt, "receiptId")) return ok();
  const JsonValue* input = receipt.find("inputSha256");
  if (input == nullptr || !input->is_string()) return fail("Missing string: inputSha256");
  // The hash covers the raw bytes of conversations.json as read, not a re-encoding of the parsed
  // index.
  if (input->as_string() != base::sha256_hex(conversations)) {
    return fail("Legacy migration input changed before copying; repair required");
  }
  return ok();
}

}  // namespace

Result<void> begin_installer_copying(const update::UpdaterContext& context) {
  // The migration check runs first, so a changed conversations file leaves the intent in its
  // earlier phase.
  TRY(check_legacy_migration_input(context.dataRoot));
  update_state::Intent intent = TRY(read_installer_intent(context));
  intent.phase = "copying";
  TRY(update_state::write_state_intent(installer_intent_path(context), intent));

  const fs::path updates = layout::updates_folder(context.installRoot);
  const fs::path launcher = context.installRoot / layout::kExecutableFile;
  const fs::path disabled = updates / layout::kLegacyLauncherDisabledFile;
  // The launcher is moved only for a legacy installation (no committed.json) whose launcher is
  // still in place and that has no disabled copy yet. A rerun after the move finds the launcher
  // gone and skips this step.
  if (!platform::entry_present(updates / layout::kCommittedFile) && platform::path_exists(launcher) &&
      !platform::path_exists(disabled)) {
    TRY(update_state::reject_reparse_path(launcher));
    TRY(update_state::reject_reparse_path(disabled));
    TRY(update_state::replace_file(launcher, disabled));
  }
  return ok();
}

}  // namespace velmora::update_installer
