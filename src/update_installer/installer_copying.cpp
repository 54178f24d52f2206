#include <system_error>

#include "platform/host.hpp"
#include "update_installer/installer_intent.hpp"
#include "update_state/files/bounded_read.hpp"
#include "update_state/files/reparse.hpp"
#include "update_state/files/state_writer.hpp"
#include "update_state/json/limits.hpp"
#include "update_state/json/reader.hpp"
#include "update_state/json/sha256.hpp"
#include "update_state/records/state_files.hpp"

namespace velmora::update_installer {

namespace fs = std::filesystem;
using update_state::JsonValue;

namespace {

bool metadata_readable(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::status(path, error));
}

JsonValue member_or_null(const JsonValue* object, const std::string& key) {
  const JsonValue* member = object != nullptr ? object->find(key) : nullptr;
  return member != nullptr ? *member : JsonValue();
}

// A legacy skill migration prepared from conversations.json must still match
// that file, unless the application has already applied it (then the index
// may have changed since).
Result<void> check_legacy_migration_input(const fs::path& data_root) {
  const fs::path receipt_path = data_root / "legacy-skill-migration.json";
  if (!metadata_readable(receipt_path)) return ok();
  const JsonValue receipt = TRY(update_state::read_json_file(receipt_path));
  const std::string conversations =
      TRY(update_state::read_bounded_file(data_root / "conversations.json", update_state::kStateFileLimit));
  const JsonValue index = TRY(update_state::parse_strict_json(conversations, update_state::kStateFileLimit));
  const JsonValue applied = member_or_null(index.find("legacySkillMigration"), "receiptId");
  if (applied == member_or_null(&receipt, "receiptId")) return ok();
  const JsonValue* input = receipt.find("inputSha256");
  if (input == nullptr || !input->is_string()) return fail("Missing string: inputSha256");
  if (input->as_string() != update_state::sha256_hex(conversations)) {
    return fail("Legacy migration input changed before copying; repair required");
  }
  return ok();
}

}  // namespace

Result<void> begin_installer_copying(const update::UpdaterContext& context) {
  TRY(check_legacy_migration_input(context.dataRoot));
  update_state::Intent intent = TRY(read_installer_intent(context));
  intent.phase = "copying";
  TRY(update_state::write_state_intent(installer_intent_path(context), intent));

  const fs::path updates = context.installRoot / ".updates";
  const fs::path launcher = context.installRoot / platform::kExecutableName;
  const fs::path disabled = updates / "legacy-launcher.disabled";
  if (!metadata_readable(updates / "committed.json") && metadata_readable(launcher) &&
      !metadata_readable(disabled)) {
    TRY(update_state::reject_reparse_path(launcher));
    TRY(update_state::reject_reparse_path(disabled));
    TRY(update_state::replace_file(launcher, disabled));
  }
  return ok();
}

}  // namespace velmora::update_installer
