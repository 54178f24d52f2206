#pragma once
// The command bridge between pages and the shell. A page calls a command
// with fetch('ipc://localhost/<command>', {method: 'POST', body: <JSON
// arguments>}); the answer is 200 with the result as JSON, or an error status
// with the error text as a JSON string. Before a command runs, the authority
// checks it against the calling window's label and the Origin header that the
// engine set for the calling frame; a page cannot forge either.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "context/command_authority.hpp"
#include "core/result.hpp"
#include "webview/app.hpp"

namespace velmora::shell {

inline constexpr std::string_view kBridgeScheme = "ipc";

// One call of a command, as its handler sees it.
struct Invocation {
  webview::App app;
  std::string command;
  std::string window_label;  // of the calling window (and its web view)
  // The arguments: a JSON value, or none when the call carried raw bytes.
  std::optional<base::JsonValue> args;

  // The argument `key`, which must be a JSON string. Errors name the key
  // and the command.
  Result<std::string> string_arg(const std::string& key) const;
  // As string_arg, but absent (or null) is no error.
  Result<std::optional<std::string>> optional_string_arg(const std::string& key) const;
};

// What a command answers: a JSON value, or bytes that the page receives as
// a list of numbers, [137,80,78,...] (an image's pixels). Those are written
// straight into the answer, at most four characters a byte, with no value
// made for each byte.
struct CommandAnswer {
  CommandAnswer(base::JsonValue v) : value(std::move(v)) {}
  static CommandAnswer byte_list(std::span<const std::uint8_t> bytes);

  base::JsonValue value;
  std::optional<std::vector<std::uint8_t>> written;  // the answer's JSON text
};

using CommandHandler = std::function<Result<CommandAnswer>(const Invocation&)>;
using CommandHandlers = std::map<std::string, CommandHandler, std::less<>>;

// The command that a bridge URL names: its path without the leading "/",
// percent-decoded ("ipc://localhost/plugin%3Awindow%7Ctitle" ->
// "plugin:window|title"). None for a URL without a command.
std::optional<std::string> bridge_command(std::string_view url);

// The answer to one bridge request: method, authority, arguments, handler.
// A granted command without a handler is refused with an error, never
// answered as a success.
webview::SchemeResponse answer_bridge_request(const webview::App& app, const context::CommandAuthority& authority,
                                              const CommandHandlers& handlers, const webview::SchemeRequest& request);

// Registers the bridge scheme on the application; before the first window.
Result<void> install_command_bridge(const webview::App& app, std::shared_ptr<const context::CommandAuthority> authority,
                                    CommandHandlers handlers);

}  // namespace velmora::shell
