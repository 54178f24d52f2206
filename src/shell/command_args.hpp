#pragma once
// Reading a command's arguments, with errors that name the argument and the
// command ("invalid args `rid` for command `plugin:image|size`: ..."), and
// the window a window or web-view command is about.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "core/result.hpp"
#include "shell/command_bridge.hpp"
#include "webview/window.hpp"

namespace velmora::shell {

// "null", "boolean", "number", "string", "sequence" or "map".
const char* json_kind_name(const base::JsonValue& value);

// The error text for argument `key` of the invocation's command.
std::string invalid_args(const Invocation& invocation, const std::string& key, const std::string& detail);

// The argument `key`; nullptr when absent or null. Fails when the call
// carried no JSON object.
Result<const base::JsonValue*> find_arg(const Invocation& invocation, const std::string& key);
// As find_arg, but absent or null is an error.
Result<const base::JsonValue*> required_arg(const Invocation& invocation, const std::string& key);

Result<double> number_arg(const Invocation& invocation, const std::string& key);
Result<bool> bool_arg(const Invocation& invocation, const std::string& key);
// A whole number from 0 to `max`.
Result<std::uint64_t> unsigned_arg(const Invocation& invocation, const std::string& key,
                                   std::uint64_t max = UINT32_MAX);
Result<std::vector<std::string>> string_list_arg(const Invocation& invocation, const std::string& key);
// Bytes as a list of numbers from 0 to 255.
Result<std::vector<std::uint8_t>> bytes_arg(const Invocation& invocation, const std::string& key);
// The same for a value found elsewhere (inside an options map); `key` names
// it in errors.
Result<std::vector<std::uint8_t>> bytes_from(const Invocation& invocation, const base::JsonValue& value,
                                             const std::string& key);

// The window that argument "label" names, by default the calling one.
Result<webview::Window> target_window(const Invocation& invocation);

// A handler that answers `query(window)` for that window.
template <typename F>
CommandHandler window_command(F query) {
  return [query](const Invocation& invocation) -> Result<base::JsonValue> {
    auto window = TRY(target_window(invocation));
    return query(window);
  };
}

}  // namespace velmora::shell
