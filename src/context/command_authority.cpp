/*
 * Decides whether a page may run a command. create compiles a grant table once, parsing the URL
 * pattern of every remote grant. check refuses the call if any deny grant for the command matches.
 * Otherwise it accepts the call if some allow grant matches, and a command with no allow entry is
 * refused. A grant matches when its origin kind fits the caller and one of its window or web-view
 * label globs fits the caller's label. Every comparison goes through glob_match.
 */
#include "context/command_authority.hpp"

#include <cctype>

namespace velmora::context {

// After a mismatch that follows a '*', the star absorbs one more text character and matching
// resumes right after it. For example, "a*c" against "abbc" gives star=1 and resume=1. The 'c'
// then fails on 'b' twice, with resume rising each time, until t=3 matches.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matching with one backtrack point for the last "*".
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || (pattern[p] != '*' && pattern[p] == text[t]))) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Trailing stars match an empty remainder, so "ab*" matches "ab". An empty pattern matches only
  // empty text.
  return p == pattern.size();
}

Result<UrlPattern> UrlPattern::parse(std::string_view text) {
  UrlPattern pattern;
  pattern.text_ = std::string(text);
  // The scheme is everything before the first "://", and it must not be empty. So "://x" and
  // "localhost" are both rejected.
  auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0)
    return fail("invalid URL pattern \"" + std::string(text) + "\": no scheme");
  pattern.scheme_ = std::string(text.substr(0, scheme_end));
  std::string_view rest = text.substr(scheme_end + 3);

  auto authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  // The last '@' ends the userinfo, and its first ':' splits the username from the password. A
  // userinfo without ':' sets the password to empty, which matches only an empty password.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    auto colon = userinfo.find(':');
    pattern.username_ = std::string(userinfo.substr(0, colon));
    pattern.password_ = colon == std::string_view::npos ? "" : std::string(userinfo.substr(colon + 1));
  }
  // The port follows the last colon outside an IPv6 literal.
  std::size_t host_end = authority.size();
  // For "[::1]:8080", host_end is 5 and the port is "8080". A bracketed host with no ']' is an
  // error. For any other host, the last colon starts the port.
  if (auto bracket = authority.rfind(']'); authority.starts_with('[')) {
    if (bracket == std::string_view::npos) return fail("invalid URL pattern \"" + std::string(text) + "\": bad host");
    host_end = bracket + 1;
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host_end = colon;
  }
  pattern.hostname_ = std::string(authority.substr(0, host_end));
  // A pattern that gives no port keeps an empty port_, which matches only a URL whose port_text()
  // is empty. Allowing any port needs an explicit "*".
  if (host_end < authority.size()) pattern.port_ = std::string(authority.substr(host_end + 1));
  if (pattern.hostname_.empty()) return fail("invalid URL pattern \"" + std::string(text) + "\": no host");
  // The port may contain only digits and '*', so "8*" passes and "http" fails.
  for (char c : pattern.port_)
    if (c != '*' && (c < '0' || c > '9')) return fail("invalid URL pattern \"" + std::string(text) + "\": bad port");

  // The path, query and fragment are read in that order. A part that is absent keeps its "*"
  // default.
  if (!rest.empty() && rest.front() == '/') {
    auto end = rest.find_first_of("?#");
    pattern.pathname_ = std::string(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  if (!rest.empty() && rest.front() == '?') {
    auto end = rest.find('#');
    // For "?a=1#top", end is 4, so search_ is "a=1", and the remaining "#top" yields hash_ "top".
    pattern.search_ = std::string(rest.substr(1, end == std::string_view::npos ? end : end - 1));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  if (!rest.empty() && rest.front() == '#') pattern.hash_ = std::string(rest.substr(1));

  // Only the scheme and host are lower-cased. Every other part compares case-sensitively.
  for (char& c : pattern.scheme_) c = char(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : pattern.hostname_) c = char(std::tolower(static_cast<unsigned char>(c)));
  // As in a URL, the scheme's default port written out is no port.
  static const std::map<std::string, std::string> kDefaultPorts{
      {"ftp", "21"}, {"http", "80"}, {"https", "443"}, {"ws", "80"}, {"wss", "443"}};
  if (auto it = kDefaultPorts.find(pattern.scheme_); it != kDefaultPorts.end() && it->second == pattern.port_)
    pattern.port_.clear();
  return pattern;
}

bool UrlPattern::matches(const base::Url& url) const {
  // The pattern stores the query and fragment without '?' or '#', so strip removes one leading '?'
  // or '#' if present before matching.
  auto strip = [](std::string s, char lead) {
    if (!s.empty() && s.front() == lead) s.erase(s.begin());
    return s;
  };
  // has_host() is checked before hostname(), so a URL without a host never matches. Every part
  // must match.
  return glob_match(scheme_, url.scheme) && glob_match(username_, url.username) &&
         glob_match(password_, url.password) && url.has_host() && glob_match(hostname_, url.hostname()) &&
         glob_match(port_, url.port_text()) && glob_match(pathname_, url.pathname()) &&
         glob_match(search_, strip(url.search(), '?')) && glob_match(hash_, strip(url.hash(), '#'));
}

// An absent, empty or "null" header, or one that does not parse, gives an opaque origin, which
// grant_matches never accepts. The header is compared to local_origin as an exact string before
// any parsing.
CallOrigin call_origin_from_header(const std::optional<std::string>& header, std::string_view local_origin) {
  if (!header || header->empty() || *header == "null") return CallOrigin::opaque();
  if (*header == local_origin) return CallOrigin::local();
  auto url = base::parse_url(*header);
  if (!url) return CallOrigin::opaque();
  return CallOrigin::remote(std::move(*url));
}

Result<CommandAuthority> CommandAuthority::create(GrantTable table) {
  CommandAuthority authority;
  // Every command key gets an entry in the compiled map, even one with no grants. A single remote
  // pattern that does not parse makes create fail as a whole.
  auto compile = [](const std::map<std::string, std::vector<CommandGrant>>& from,
                    std::map<std::string, std::vector<CompiledGrant>, std::less<>>& to) -> Result<void> {
    for (const auto& [command, grants] : from) {
      auto& compiled = to[command];
      for (const auto& grant : grants) {
        CompiledGrant c{grant, std::nullopt};
        if (grant.origin == CommandGrant::Origin::Remote) c.url = TRY(UrlPattern::parse(grant.url_pattern));
        compiled.push_back(std::move(c));
      }
    }
    return ok();
  };
  TRY(compile(table.allowed, authority.allowed_));
  TRY(compile(table.denied, authority.denied_));
  // The table is moved in only after both compile passes have copied its grants.
  authority.table_ = std::move(table);
  return authority;
}

bool CommandAuthority::grant_matches(const CompiledGrant& compiled, std::string_view window_label,
                                     std::string_view webview_label, const CallOrigin& origin) const {
  const CommandGrant& grant = compiled.grant;
  bool origin_ok = false;
  // A local grant needs a local caller. A remote grant needs a remote caller whose URL the
  // compiled pattern accepts. So an opaque origin fails both kinds.
  if (grant.origin == CommandGrant::Origin::Local) {
    origin_ok = origin.kind == CallOrigin::Kind::Local;
  } else {
    origin_ok = origin.kind == CallOrigin::Kind::Remote && compiled.url && compiled.url->matches(*origin.url);
  }
  if (!origin_ok) return false;
  // The window and web-view labels are alternatives, and a match in either list is enough. A grant
  // with both lists empty never matches.
  for (const auto& pattern : grant.windows)
    if (glob_match(pattern, window_label)) return true;
  for (const auto& pattern : grant.webviews)
    if (glob_match(pattern, webview_label)) return true;
  return false;
}

Result<void> CommandAuthority::check(std::string_view command, std::string_view window_label,
                                     std::string_view webview_label, const CallOrigin& origin) const {
  auto refused = [&] { return fail("Command " + std::string(command) + " not allowed by ACL"); };
  // Deny grants are checked first and override any allow grant for the same call.
  if (auto denied = denied_.find(command); denied != denied_.end()) {
    for (const auto& grant : denied->second)
      if (grant_matches(grant, window_label, webview_label, origin)) return refused();
  }
  auto allowed = allowed_.find(command);
  if (allowed == allowed_.end()) return refused();
  for (const auto& grant : allowed->second)
    if (grant_matches(grant, window_label, webview_label, origin)) return ok();
  return refused();
}

}  // namespace velmora::context
