/*
 * Turns a child's startup line into text, and the backend's first record into a StartupRecord.
 * parse_startup_record accepts only JSON objects of type "ready", whose url must pass
 * validate_startup_url, or "error", whose message falls back to a fixed text. Every other input
 * fails with a message naming the problem.
 */
#include "backend/startup_record.hpp"

#include "base/json/reader.hpp"
#include "base/text/utf8.hpp"
#include "base/text/white_space.hpp"
#include "base/url/url.hpp"

namespace velmora::backend {

namespace {

constexpr std::string_view kUrlShape =
    "backend startup URL must be an unauthenticated http://127.0.0.1:<ephemeral-port>/ URL";

}  // namespace

// Decodes lossily first, so any bytes give text, then trims Unicode white space, not only ASCII.
std::string startup_line_text(std::string_view bytes) {
  return std::string(base::trim_unicode_whitespace(base::utf8_lossy(bytes)));
}

Result<StartupRecord> parse_startup_record(std::string_view line) {
  // Checked before parsing, so an overlong line costs no JSON work.
  if (line.size() > kStartupLineLimit) return fail("backend startup record exceeded the 64 KiB limit");
  auto value = base::parse_json(base::trim_unicode_whitespace(line));
  if (!value) return fail("backend startup record was not valid JSON: " + value.error());
  if (!value->is_object()) return fail("backend startup record must be a JSON object");
  const auto* type = value->find("type");
  if (!type || !type->is_string()) return fail("backend startup record did not contain a type");
  const std::string& kind = type->as_string();
  if (kind == "ready") {
    const auto* url = value->find("url");
    if (!url || !url->is_string()) return fail("backend ready record did not contain a URL");
    // TRY passes a URL failure through as the record's own failure.
    auto accepted = TRY(validate_startup_url(url->as_string()));
    return StartupRecord{StartupRecord::Kind::ready, std::move(accepted), {}};
  }
  if (kind == "error") {
    const auto* message = value->find("message");
    // A missing, non-string or blank message still gives an error record, with the generic text.
    if (message && message->is_string() && !base::trim_unicode_whitespace(message->as_string()).empty())
      return StartupRecord{StartupRecord::Kind::error, {}, message->as_string()};
    return StartupRecord{StartupRecord::Kind::error, {}, "backend startup failed"};
  }
  return fail("unexpected backend startup record type: " + kind);
}

Result<std::string> validate_startup_url(std::string_view text) {
  auto url = base::parse_url(text);
  if (!url) return fail("backend returned an invalid startup URL: " + url.error());
  // Besides scheme and host, this refuses credentials, a query, a fragment and a missing port.
  if (url->scheme != "http" || url->host != "127.0.0.1" || !url->port || !url->username.empty() ||
      !url->password.empty() || url->query || url->fragment)
    return fail(std::string(kUrlShape));
  // An explicit port 0 passes the earlier check, so it is refused here together with any non-root
  // path.
  if (*url->port == 0 || url->pathname() != "/")
    return fail("backend startup URL must use a non-zero ephemeral port and root path");
  return url->href();
}

}  // namespace velmora::backend
