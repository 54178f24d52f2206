#pragma once
// The check before every command that a page calls: the command must be in
// the grant table, and one of its grants must match the calling page's
// origin and the calling window's (or web view's) label.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/url/url.hpp"
#include "context/permissions.hpp"
#include "core/result.hpp"

namespace velmora::context {

// A glob over a whole label: "*" any run of characters, "?" one character,
// every other character itself.
bool glob_match(std::string_view pattern, std::string_view text);

// A URL pattern of the form "scheme://host[:port][/path][?query][#fragment]"
// where each part may use "*" as a wildcard; a part that the pattern does not
// give matches anything (so "http://127.0.0.1:*" takes any path, query and
// fragment). Ports compare as written in the URL: the default port of the
// scheme is the empty port.
class UrlPattern {
 public:
  static Result<UrlPattern> parse(std::string_view text);
  bool matches(const base::Url& url) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::string scheme_;
  std::string username_ = "*";
  std::string password_ = "*";
  std::string hostname_;
  std::string port_;
  std::string pathname_ = "*";
  std::string search_ = "*";
  std::string hash_ = "*";
};

// Where a call comes from.
struct CallOrigin {
  enum class Kind { Local, Remote, Opaque };
  Kind kind = Kind::Opaque;
  std::optional<base::Url> url;  // Remote

  static CallOrigin local() { return {Kind::Local, std::nullopt}; }
  static CallOrigin opaque() { return {Kind::Opaque, std::nullopt}; }
  static CallOrigin remote(base::Url url) { return {Kind::Remote, std::move(url)}; }
};

// The origin of a page from the Origin header that the engine set: the
// program's own page origin is local, any other URL remote, and a missing,
// "null" or unparsable origin matches no grant.
CallOrigin call_origin_from_header(const std::optional<std::string>& header, std::string_view local_origin);

class CommandAuthority {
 public:
  // Parses every pattern of the table; a pattern that does not parse is an
  // error.
  static Result<CommandAuthority> create(GrantTable table);

  // Success, or "Command <command> not allowed by ACL".
  Result<void> check(std::string_view command, std::string_view window_label, std::string_view webview_label,
                     const CallOrigin& origin) const;

  const GrantTable& table() const { return table_; }

 private:
  struct CompiledGrant {
    CommandGrant grant;
    std::optional<UrlPattern> url;
  };
  bool grant_matches(const CompiledGrant& grant, std::string_view window_label, std::string_view webview_label,
                     const CallOrigin& origin) const;

  GrantTable table_;
  std::map<std::string, std::vector<CompiledGrant>, std::less<>> allowed_;
  std::map<std::string, std::vector<CompiledGrant>, std::less<>> denied_;
};

}  // namespace velmora::context
