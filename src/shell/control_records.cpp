/*
 * Reads the one-line JSON control records a backend prints. is_update_request is a loose test with
 * the ordinary reader. parse_update_control_record validates the apply record strictly, under
 * kControlRecordLimit. parse_installer_handoff reads an install record leniently and keeps its
 * path only when keep_absolute_path accepts it, judged by prefix tests for Windows and POSIX
 * roots.
 */
#include "shell/control_records.hpp"

#include "base/json/accessors.hpp"
#include "base/json/reader.hpp"

namespace velmora::shell {

namespace {

using base::JsonValue;

bool is_separator(char c) { return c == '\\' || c == '/'; }

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// C:\x or C:/x.
bool has_drive_root(std::string_view path) {
  return path.size() >= 3 && is_ascii_letter(path[0]) && path[1] == ':' && is_separator(path[2]);
}

// \\server\share (either separator), with a server and a share name.
bool has_unc_root(std::string_view path) {
  // Requires two leading separators, a non-empty server name, a separator, and a share whose first
  // character is not a separator. "\\srv\share" passes; "\\srv", "\\srv\" and "\\\share" fail.
  if (path.size() < 2 || !is_separator(path[0]) || !is_separator(path[1])) return false;
  std::string_view rest = path.substr(2);
  std::size_t server_end = 0;
  while (server_end < rest.size() && !is_separator(rest[server_end])) ++server_end;
  if (server_end == 0 || server_end == rest.size()) return false;
  return server_end + 1 < rest.size() && !is_separator(rest[server_end + 1]);
}

// \\?\… and \\.\… (verbatim and device paths).
bool has_verbatim_or_device_root(std::string_view path) {
  return path.starts_with("\\\\?\\") || path.starts_with("\\\\.\\");
}

// On Windows a path that starts with "/" has no drive, so it is not treated as absolute there.
bool is_posix_absolute(std::string_view path) {
#ifdef _WIN32
  (void)path;
  return false;
#else
  return path.starts_with("/");
#endif
}

const JsonValue* string_member(const JsonValue& object, const std::string& key) {
  const JsonValue* member = object.find(key);
  return member && member->is_string() ? member : nullptr;
}

}  // namespace

bool is_update_request(std::string_view line) {
  auto value = base::parse_json(line);
  return value && value->find("type") != nullptr;
}

Result<UpdateControlRecord> parse_update_control_record(std::string_view line) {
  JsonValue value = TRY(base::parse_strict_json(line, kControlRecordLimit));
  if (!value.is_object()) return fail("Update control record must be an object");
  const JsonValue* type = string_member(value, "type");
  // The count of 3, together with the required type, txId and digest members, leaves no room for
  // extra members; a fourth member fails as unsupported before the ids are read.
  if (value.as_object().size() != 3 || !type || type->as_string() != "apply")
    return fail("Unsupported update control record");
  const JsonValue* tx_id = string_member(value, "txId");
  if (!tx_id) return fail("Missing update tx id");
  const JsonValue* digest = string_member(value, "digest");
  if (!digest) return fail("Missing update digest");
  // Both fields must also pass their format checks before any record is returned.
  if (!base::is_transaction_id(tx_id->as_string()) || !base::require_sha256_hex(digest->as_string()))
    return fail("Invalid update control record");
  return UpdateControlRecord{tx_id->as_string(), digest->as_string()};
}

// Unlike the update record, extra members are ignored here, and every failure gives none instead
// of an error text.
std::optional<std::string> parse_installer_handoff(std::string_view line) {
  auto value = base::parse_json(line);
  if (!value) return std::nullopt;
  const JsonValue* type = string_member(*value, "type");
  if (!type || type->as_string() != "install") return std::nullopt;
  const JsonValue* path = string_member(*value, "path");
  if (!path) return std::nullopt;
  return keep_absolute_path(path->as_string());
}

std::optional<std::string> keep_absolute_path(std::optional<std::string> path) {
  if (!path) return std::nullopt;
  if (has_drive_root(*path) || has_unc_root(*path) || has_verbatim_or_device_root(*path) || is_posix_absolute(*path))
    return path;
  return std::nullopt;
}

}  // namespace velmora::shell
