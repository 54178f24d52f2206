#include "update/transaction/last_attempt.hpp"

#include "platform/files/resolved_path.hpp"
#include "update/transaction/folders.hpp"
#include "update_state/files/bounded_read.hpp"
#include "update_state/files/layout.hpp"
#include "update_state/files/state_writer.hpp"

namespace velmora::update {

namespace layout = update_state::layout;

using base::JsonObject;
using base::JsonValue;

JsonValue last_attempt_value(const LastAttempt& attempt) {
  JsonObject object;
  if (attempt.cleanupPending) object["cleanupPending"] = true;
  if (attempt.error) object["error"] = *attempt.error;
  if (attempt.ok) object["ok"] = *attempt.ok;
  if (attempt.recovered) object["recovered"] = true;
  if (attempt.txId) object["txId"] = *attempt.txId;
  return object;
}

Result<void> write_last_attempt(const std::filesystem::path& install_root, const LastAttempt& attempt) {
  return update_state::write_state_value(layout::updates_path(install_root, layout::kLastAttemptFile),
                                         last_attempt_value(attempt));
}

std::string postponed_cleanup_text(std::string_view cleanup_error) {
  return "Очистка обновления отложена: " + std::string(cleanup_error);
}

Result<void> record_update_refusal(const UpdaterContext& context, std::string_view text) {
  const auto path = layout::updates_path(context.installRoot, layout::kLastAttemptFile);
  JsonValue document = JsonObject{};
  if (platform::path_exists(layout::updates_path(context.installRoot, layout::kJournalFile)) &&
      platform::path_exists(path))
    document = TRY(update_state::read_json_file(path));
  // A pending transaction's document that is not an object (null, or a
  // value some other writer left) cannot hold members: the refusal then
  // starts a fresh object, so it is recorded all the same.
  if (!document.is_object()) document = JsonObject{};
  document.as_object()["error"] = std::string(text);
  return update_state::write_state_value(path, document);
}

}  // namespace velmora::update
