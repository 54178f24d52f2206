/*
 * Serves the ipc scheme. Each request passes through answer_bridge_request, which answers the CORS
 * preflight and requires POST. It then takes the command name from the URL path and asks the
 * authority whether the calling window and origin may call it. Next it finds the handler, parses
 * the body as JSON unless it is raw bytes, runs the handler, and wraps the result or error as a
 * JSON response. install_command_bridge registers that function, sharing the authority and one
 * immutable handler table across all requests.
 */
#include "shell/command_bridge.hpp"

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "shell/command_args.hpp"

namespace velmora::shell {

namespace {

// Size cap passed to the strict parser for the argument body: 1 << 20 is 1,048,576 bytes.
constexpr std::size_t kMaxArgumentBytes = 1 << 20;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes. A '%' without two hex digits after it is copied as it is, so "a%2" and
// "%zz" stay unchanged, while "%7C" becomes '|'.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += char(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

webview::SchemeResponse json_response(unsigned status, CommandAnswer answer, const std::optional<std::string>& origin) {
  webview::SchemeResponse response;
  response.status = status;
  response.content_type = "application/json";
  // The answer is for the calling page only.
  response.headers.emplace_back("Access-Control-Allow-Origin", origin && !origin->empty() ? *origin : "null");
  // Vary tells caches that the answer depends on the Origin header it echoes.
  response.headers.emplace_back("Vary", "Origin");
  // Text already written by byte_list is sent as it is; otherwise the value is serialized here.
  if (answer.written) {
    response.body = std::move(*answer.written);
  } else {
    std::string body = base::write_json(answer.value);
    response.body.assign(body.begin(), body.end());
  }
  return response;
}

webview::SchemeResponse error_response(unsigned status, const std::string& text,
                                       const std::optional<std::string>& origin) {
  return json_response(status, base::JsonValue(text), origin);
}

bool is_raw_bytes(const webview::SchemeRequest& request) {
  auto type = request.header("Content-Type");
  return type && type->starts_with("application/octet-stream");
}

}  // namespace

// Writes each byte in decimal without leading zeros (137 gives "137", 80 gives "80", 7 gives "7").
// The reserve of 2 + 4n covers both brackets plus at most three digits and a comma per byte. The
// value stays null because json_response sends `written` instead.
CommandAnswer CommandAnswer::byte_list(std::span<const std::uint8_t> bytes) {
  CommandAnswer answer(base::JsonValue(nullptr));
  std::vector<std::uint8_t>& out = answer.written.emplace();
  out.reserve(2 + 4 * bytes.size());
  out.push_back('[');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.push_back(',');
    const std::uint8_t byte = bytes[i];
    if (byte >= 100) out.push_back(std::uint8_t('0' + byte / 100));
    if (byte >= 10) out.push_back(std::uint8_t('0' + byte / 10 % 10));
    out.push_back(std::uint8_t('0' + byte % 10));
  }
  out.push_back(']');
  return answer;
}

// Built on optional_string_arg, so an absent key and a null value both give the same "missing
// required key" text as required_arg.
Result<std::string> Invocation::string_arg(const std::string& key) const {
  auto value = TRY(optional_string_arg(key));
  if (!value) return fail(invalid_args(*this, key, "command " + command + " missing required key " + key));
  return std::move(*value);
}

Result<std::optional<std::string>> Invocation::optional_string_arg(const std::string& key) const {
  const base::JsonValue* value = TRY(find_arg(*this, key));
  if (!value) return std::optional<std::string>();
  if (!value->is_string())
    return fail(
        invalid_args(*this, key, std::string("invalid type: ") + json_kind_name(*value) + ", expected a string"));
  return std::optional<std::string>(value->as_string());
}

std::optional<std::string> bridge_command(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(scheme_end + 3);
  auto path_start = rest.find('/');
  if (path_start == std::string_view::npos) return std::nullopt;
  rest = rest.substr(path_start + 1);
  if (auto cut = rest.find_first_of("?#"); cut != std::string_view::npos) rest = rest.substr(0, cut);
  std::string command = percent_decode(rest);
  if (command.empty()) return std::nullopt;
  return command;
}

webview::SchemeResponse answer_bridge_request(const webview::App& app, const context::CommandAuthority& authority,
                                              const CommandHandlers& handlers, const webview::SchemeRequest& request) {
  const std::optional<std::string> origin = request.header("Origin");
  if (request.method == "OPTIONS") {
    // The preflight of a call that sends a JSON content type.
    webview::SchemeResponse response;
    // The 204 has no body; its headers allow the POST and the Content-Type header that caused the
    // preflight.
    response.status = 204;
    response.headers = {{"Access-Control-Allow-Origin", origin && !origin->empty() ? *origin : "null"},
                        {"Access-Control-Allow-Methods", "POST"},
                        {"Access-Control-Allow-Headers", "Content-Type"},
                        {"Vary", "Origin"}};
    return response;
  }
  if (request.method != "POST") return error_response(405, "the command bridge takes POST requests", origin);
  auto command = bridge_command(request.url);
  if (!command) return error_response(404, "no command in " + request.url, origin);

  // The Origin header is classified against webview::kLocalOrigin before the authority check.
  auto origin_kind = context::call_origin_from_header(origin, webview::kLocalOrigin);
  // Each window holds one web view, which carries the window's label.
  if (auto allowed = authority.check(*command, request.window_label, request.window_label, origin_kind); !allowed)
    return error_response(403, allowed.error(), origin);

  // The authority runs before this lookup, so a refused command gets 403 even without a handler,
  // and only a granted one can reach the 501.
  auto handler = handlers.find(*command);
  if (handler == handlers.end())
    return error_response(501, "Command " + *command + " is not implemented by this shell", origin);

  Invocation invocation{app, *command, request.window_label, std::nullopt};
  // A raw-bytes request leaves args empty, so every argument reader fails for it; an empty JSON
  // body becomes an empty object, so commands without arguments still work.
  if (!is_raw_bytes(request)) {
    std::string_view body(reinterpret_cast<const char*>(request.body.data()), request.body.size());
    if (body.empty()) {
      invocation.args = base::JsonValue(base::JsonObject{});
    } else {
      auto parsed = base::parse_strict_json(body, kMaxArgumentBytes);
      if (!parsed) return error_response(400, "invalid args for command `" + *command + "`: " + parsed.error(), origin);
      invocation.args = std::move(*parsed);
    }
  }
  auto result = handler->second(invocation);
  // Every handler error is answered as 400, whatever its cause.
  if (!result) return error_response(400, result.error(), origin);
  return json_response(200, std::move(*result), origin);
}

Result<void> install_command_bridge(const webview::App& app, std::shared_ptr<const context::CommandAuthority> authority,
                                    CommandHandlers handlers) {
  if (!authority) return fail("the command bridge needs an authority");
  // The handlers move into one shared const map, which every request closure reads without
  // copying.
  auto shared_handlers = std::make_shared<const CommandHandlers>(std::move(handlers));
  // The handler keeps no App of its own: the application owns the handler.
  std::weak_ptr<webview::AppCore> weak = app.core();
  return app.register_scheme(
      std::string(kBridgeScheme),
      [weak, authority, shared_handlers](const webview::SchemeRequest& request, webview::SchemeResponder responder) {
        // Once the application is gone, the request gets no response at all.
        auto core = weak.lock();
        if (!core) return;
        responder.respond(answer_bridge_request(webview::App(core), *authority, *shared_handlers, request));
      });
}

}  // namespace velmora::shell
