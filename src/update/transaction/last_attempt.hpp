#pragma once
// last-attempt.json: how the last update ended, for the backend to read.
// Written compactly with its keys in bytewise order; absent members are left
// out, never written as null.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "core/result.hpp"
#include "update/context/updater_context.hpp"

namespace velmora::update {

struct LastAttempt {
  bool cleanupPending = false;  // written only when true
  std::optional<std::string> error;
  std::optional<bool> ok;
  bool recovered = false;  // written only when true
  std::optional<std::string> txId;
};

base::JsonValue last_attempt_value(const LastAttempt& attempt);

// Written atomically to <install>/.updates/last-attempt.json.
Result<void> write_last_attempt(const std::filesystem::path& install_root, const LastAttempt& attempt);

// The error text written when a cleanup stopped: "Очистка обновления
// отложена: {cleanup error}".
std::string postponed_cleanup_text(std::string_view cleanup_error);

// Records a refusal as the last attempt's error. While a journal is pending
// the document its recovery wrote keeps its other members and only `error`
// changes (an unreadable document is an error and stays as it is); once no
// journal is pending the document starts afresh as {"error":text}.
Result<void> record_update_refusal(const UpdaterContext& context, std::string_view text);

}  // namespace velmora::update
