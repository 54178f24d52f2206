/*
 * Typed argument readers for command handlers. find_arg is the base: it checks that the call
 * carried a JSON object and then looks up the key. required_arg turns absence into an error. The
 * typed readers build on required_arg, and every failure text goes through invalid_args, so each
 * message names both the key and the command.
 */
#include "shell/command_args.hpp"

#include <cmath>

namespace velmora::shell {

using base::JsonValue;

// Unsigned, signed and double numbers all report as "number", so type errors read the same however
// the reader stored the value; anything not matched earlier ends up as "map".
const char* json_kind_name(const JsonValue& value) {
  if (value.is_null()) return "null";
  if (value.is_bool()) return "boolean";
  if (value.is_u64() || value.is_i64() || value.is_double()) return "number";
  if (value.is_string()) return "string";
  if (value.is_list()) return "sequence";
  return "map";
}

std::string invalid_args(const Invocation& invocation, const std::string& key, const std::string& detail) {
  return "invalid args `" + key + "` for command `" + invocation.command + "`: " + detail;
}

// A JSON null counts as absent, so optional readers accept both and required readers reject both;
// a raw-bytes call, whose args are empty, fails for every key instead of giving nullptr.
Result<const JsonValue*> find_arg(const Invocation& invocation, const std::string& key) {
  if (!invocation.args)
    return fail(invalid_args(invocation, key,
                             "command " + invocation.command + " expected a value for key " + key +
                                 " but the IPC call used a bytes payload"));
  if (!invocation.args->is_object())
    return fail(invalid_args(invocation, key,
                             std::string("invalid type: ") + json_kind_name(*invocation.args) + ", expected a map"));
  const JsonValue* value = invocation.args->find(key);
  if (!value || value->is_null()) return nullptr;
  return value;
}

Result<const JsonValue*> required_arg(const Invocation& invocation, const std::string& key) {
  const JsonValue* value = TRY(find_arg(invocation, key));
  if (!value)
    return fail(invalid_args(invocation, key, "command " + invocation.command + " missing required key " + key));
  return value;
}

namespace {

std::string wrong_kind(const JsonValue& value, const char* expected) {
  return std::string("invalid type: ") + json_kind_name(value) + ", expected " + expected;
}

}  // namespace

Result<double> number_arg(const Invocation& invocation, const std::string& key) {
  const JsonValue* value = TRY(required_arg(invocation, key));
  if (value->is_u64()) return double(value->as_u64());
  if (value->is_i64()) return double(value->as_i64());
  if (value->is_double()) return value->as_double();
  return fail(invalid_args(invocation, key, wrong_kind(*value, "a number")));
}

Result<bool> bool_arg(const Invocation& invocation, const std::string& key) {
  const JsonValue* value = TRY(required_arg(invocation, key));
  if (!value->is_bool()) return fail(invalid_args(invocation, key, "expected a boolean"));
  return value->as_bool();
}

// Takes a u64 as it is, or a double that is non-negative, whole and at most `max`. With max 255:
// 3.0 gives 3, while 3.5, -1 and 300.0 fail with the range message, and so does a negative i64. A
// u64 of 300 passes the first step and is then rejected by the final check. A string or a list
// gets the type message instead.
Result<std::uint64_t> unsigned_arg(const Invocation& invocation, const std::string& key, std::uint64_t max) {
  const JsonValue* value = TRY(required_arg(invocation, key));
  std::optional<std::uint64_t> whole;
  if (value->is_u64()) whole = value->as_u64();
  if (value->is_double() && value->as_double() >= 0 && std::trunc(value->as_double()) == value->as_double() &&
      value->as_double() <= double(max))
    whole = std::uint64_t(value->as_double());
  if (!whole && (value->is_i64() || value->is_double()))
    return fail(invalid_args(invocation, key, "expected a whole number from 0 to " + std::to_string(max)));
  if (!whole) return fail(invalid_args(invocation, key, wrong_kind(*value, "a number")));
  if (*whole > max)
    return fail(invalid_args(invocation, key, "expected a whole number from 0 to " + std::to_string(max)));
  return *whole;
}

// Stops at the first item that is not a string, so a partly valid list returns an error and no
// partial result.
Result<std::vector<std::string>> string_list_arg(const Invocation& invocation, const std::string& key) {
  const JsonValue* value = TRY(required_arg(invocation, key));
  if (!value->is_list()) return fail(invalid_args(invocation, key, wrong_kind(*value, "a sequence")));
  std::vector<std::string> out;
  for (const JsonValue& item : value->as_list()) {
    if (!item.is_string()) return fail(invalid_args(invocation, key, wrong_kind(item, "a string")));
    out.push_back(item.as_string());
  }
  return out;
}

Result<std::vector<std::uint8_t>> bytes_arg(const Invocation& invocation, const std::string& key) {
  return bytes_from(invocation, *TRY(required_arg(invocation, key)), key);
}

// Only u64 items up to 255 pass, so an item the reader stored as an i64 or a double is rejected;
// the output is reserved once for the list's length.
Result<std::vector<std::uint8_t>> bytes_from(const Invocation& invocation, const JsonValue& value,
                                             const std::string& key) {
  if (!value.is_list()) return fail(invalid_args(invocation, key, wrong_kind(value, "a sequence")));
  std::vector<std::uint8_t> out;
  out.reserve(value.as_list().size());
  for (const JsonValue& item : value.as_list()) {
    if (!item.is_u64() || item.as_u64() > 255)
      return fail(invalid_args(invocation, key, "expected bytes: whole numbers from 0 to 255"));
    out.push_back(std::uint8_t(item.as_u64()));
  }
  return out;
}

// An explicit label wins over the caller's own label. A null label falls back to the caller, but a
// label of any other non-string type fails instead of falling back.
Result<webview::Window> target_window(const Invocation& invocation) {
  auto label = TRY(invocation.optional_string_arg("label"));
  std::string name = label.value_or(invocation.window_label);
  auto window = invocation.app.get_window(name);
  if (!window) return fail("window not found: " + name);
  return *window;
}

}  // namespace velmora::shell
