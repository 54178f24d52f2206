/*
 * Parses absolute URLs. parse_url drops ignored controls and hands the text to UrlParser, a state
 * machine that feeds each byte, then an end marker, to the member for the current state. The
 * states share a buffer, the Url being built and the position p_. A state may move p_ back so the
 * next state rereads a byte, or forward to skip one. Hosts go to parse_host, and the Url accessors
 * serialise the result.
 */
#include "base/url/url.hpp"

#include <cstddef>

#include "base/url/url_host.hpp"
#include "base/url/url_text.hpp"

namespace velmora::base {

namespace {

using namespace url_detail;

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

bool windows_drive_letter(std::string_view s, bool normalized) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || (!normalized && s[1] == '|'));
}

bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
// Besides "..", this accepts ".%2e", "%2e." and "%2e%2e" in either hex case, so "/a/%2E%2e/b"
// steps up just like "/a/../b".
bool double_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  auto dot = [](std::string_view t) { return t == "." || t == "%2e" || t == "%2E"; };
  if (s.size() == 4) return (dot(s.substr(0, 1)) && dot(s.substr(1))) || (dot(s.substr(0, 3)) && dot(s.substr(3)));
  if (s.size() == 6) return dot(s.substr(0, 3)) && dot(s.substr(3));
  return false;
}

void shorten_path(Url& url) {
  if (url.scheme == "file" && url.path.size() == 1 && windows_drive_letter(url.path[0], true)) return;
  if (!url.path.empty()) url.path.pop_back();
}

enum class State {
  scheme_start,
  scheme,
  special_authority_slashes,
  special_authority_ignore_slashes,
  path_or_authority,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment
};

// The standard's basic URL parser as a state machine over the input's bytes:
// one member function a state. Each gets the byte at the position (kEof past
// the end) and may step the position back so that the next state sees the
// same byte again ("decrease pointer by 1" in the standard).
class UrlParser {
 public:
  explicit UrlParser(std::string input) : input_(std::move(input)) {}

  // p_ runs one past the end so the states see kEof. The first failing step ends the run with its
  // error.
  Result<Url> run() {
    const std::ptrdiff_t size = static_cast<std::ptrdiff_t>(input_.size());
    for (p_ = 0; p_ <= size; ++p_) TRY(step(p_ < size ? static_cast<unsigned char>(input_[p_]) : kEof));
    return std::move(url_);
  }

 private:
  Result<void> step(int c) {
    switch (state_) {
      case State::scheme_start: return scheme_start(c);
      case State::scheme: return scheme(c);
      case State::special_authority_slashes: return special_authority_slashes(c);
      case State::special_authority_ignore_slashes: return special_authority_ignore_slashes(c);
      case State::path_or_authority: return path_or_authority(c);
      case State::authority: return authority(c);
      case State::host: return host(c);
      case State::port: return port(c);
      case State::file: return file(c);
      case State::file_slash: return file_slash(c);
      case State::file_host: return file_host(c);
      case State::path_start: return path_start(c);
      case State::path: return path(c);
      case State::opaque_path: return opaque_path(c);
      case State::query: return query(c);
      case State::fragment: return fragment(c);
    }
    // This is reached only for a value outside the enumeration.
    return ok();
  }

  // ---- The states, in the order the standard lists them.

  Result<void> scheme_start(int c) {
    // With no base URL, input that does not start with a letter cannot be parsed.
    if (!is_alpha(c)) return url_error("missing scheme");
    buffer_ += lower(static_cast<char>(c));
    state_ = State::scheme;
    return ok();
  }

  Result<void> scheme(int c) {
    // Letters are lower-cased as they are buffered. Any other byte, or the end, before ':' fails
    // the parse.
    if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
      buffer_ += lower(static_cast<char>(c));
      return ok();
    }
    if (c != ':') return url_error("missing scheme");
    url_.scheme = std::move(buffer_);
    buffer_.clear();
    // The next state is chosen by scheme: file, another special scheme, "scheme:/" (whose slash is
    // skipped here), or else an opaque path, as in "mailto:x".
    if (url_.scheme == "file") {
      state_ = State::file;
    } else if (url_.is_special()) {
      state_ = State::special_authority_slashes;
    } else if (next_is('/')) {
      state_ = State::path_or_authority;
      ++p_;
    } else {
      url_.has_opaque_path = true;
      state_ = State::opaque_path;
    }
    return ok();
  }

  Result<void> special_authority_slashes(int c) {
    state_ = State::special_authority_ignore_slashes;
    if (c == '/' && next_is('/'))
      ++p_;
    else
      --p_;
    return ok();
  }

  Result<void> special_authority_ignore_slashes(int c) {
    if (c != '/' && c != '\\') again(State::authority);
    return ok();
  }

  Result<void> path_or_authority(int c) {
    if (c == '/')
      state_ = State::authority;
    else
      again(State::path);
    return ok();
  }

  // Collects "user:password@" up to the last '@'; then goes back to the
  // start of the host.
  Result<void> authority(int c) {
    if (c == '@') {
      take_credentials();
    } else if (ends_authority(c)) {
      if (at_sign_seen_ && buffer_.empty()) return url_error("missing host");
      p_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
      buffer_.clear();
      state_ = State::host;
    } else {
      buffer_ += static_cast<char>(c);
    }
    return ok();
  }

  Result<void> host(int c) {
    // A ':' between brackets belongs to an IPv6 address, not to a port.
    if (c == ':' && !inside_brackets_) {
      if (buffer_.empty()) return url_error("missing host");
      TRY(set_host(buffer_, !url_.is_special()));
      buffer_.clear();
      state_ = State::port;
    } else if (ends_authority(c)) {
      --p_;
      if (url_.is_special() && buffer_.empty()) return url_error("missing host");
      if (buffer_.empty())
        set_empty_host();
      else
        TRY(set_host(buffer_, !url_.is_special()));
      buffer_.clear();
      state_ = State::path_start;
    } else {
      if (c == '[') inside_brackets_ = true;
      if (c == ']') inside_brackets_ = false;
      buffer_ += static_cast<char>(c);
    }
    return ok();
  }

  Result<void> port(int c) {
    if (is_digit(c)) {
      buffer_ += static_cast<char>(c);
      return ok();
    }
    if (!ends_authority(c)) return url_error("invalid port");
    if (!buffer_.empty()) {
      TRY(take_port());
      buffer_.clear();
    }
    again(State::path_start);
    return ok();
  }

  // "file:" then up to two slashes of either kind lead to the host; anything
  // else starts the path at once.
  Result<void> file(int c) {
    // A file URL starts with an empty host, which a later file_host step may replace.
    url_.scheme = "file";
    set_empty_host();
    return slash_leads_to(c, State::file_slash);
  }

  Result<void> file_slash(int c) { return slash_leads_to(c, State::file_host); }

  Result<void> file_host(int c) {
    if (!(c == kEof || c == '/' || c == '\\' || c == '?' || c == '#')) {
      buffer_ += static_cast<char>(c);
      return ok();
    }
    --p_;
    if (windows_drive_letter(buffer_, false)) {
      // The drive letter stays in the buffer and begins the path.
      state_ = State::path;
      return ok();
    }
    if (!buffer_.empty()) TRY(set_host(buffer_, false));
    if (buffer_.empty() || (url_.host_kind == Url::HostKind::domain && url_.host == "localhost")) set_empty_host();
    buffer_.clear();
    state_ = State::path_start;
    return ok();
  }

  Result<void> path_start(int c) {
    // In special URLs one slash or backslash is consumed and anything else is reread as the first
    // path byte. Non-special URLs may go straight to the query or fragment, or end with an empty
    // path.
    if (url_.is_special()) {
      state_ = State::path;
      if (c != '/' && c != '\\') --p_;
    } else if (c == '?') {
      start_query();
    } else if (c == '#') {
      start_fragment();
    } else if (c != kEof) {
      state_ = State::path;
      if (c != '/') --p_;
    }
    return ok();
  }

  Result<void> path(int c) {
    // The slash flag tells end_path_segment whether another segment follows. At '?', '#' or the
    // end it is false.
    const bool slash = c == '/' || (url_.is_special() && c == '\\');
    if (!(c == kEof || slash || c == '?' || c == '#')) {
      append_encoded(buffer_, static_cast<unsigned char>(c), EncodeSet::path);
      return ok();
    }
    end_path_segment(slash);
    if (c == '?')
      start_query();
    else if (c == '#')
      start_fragment();
    return ok();
  }

  // An opaque path has no segments and no dot handling. Each byte is escaped with the c0 set as it
  // arrives.
  Result<void> opaque_path(int c) {
    if (c == '?')
      start_query();
    else if (c == '#')
      start_fragment();
    else if (c != kEof)
      append_encoded(url_.opaque_path, static_cast<unsigned char>(c), EncodeSet::c0);
    return ok();
  }

  Result<void> query(int c) {
    if (c != '#' && c != kEof) {
      buffer_ += static_cast<char>(c);
      return ok();
    }
    *url_.query += encode_all(buffer_, url_.is_special() ? EncodeSet::special_query : EncodeSet::query);
    buffer_.clear();
    if (c == '#') start_fragment();
    return ok();
  }

  Result<void> fragment(int c) {
    // Nothing ends the fragment, so a later '#' is just another byte.
    if (c != kEof) append_encoded(*url_.fragment, static_cast<unsigned char>(c), EncodeSet::fragment);
    return ok();
  }

  // ---- What the states share.

  // A slash of either kind leads to `next`; anything else starts the path.
  Result<void> slash_leads_to(int c, State next) {
    if (c == '/' || c == '\\')
      state_ = next;
    else
      again(State::path);
    return ok();
  }

  // The byte at the position goes to `next` as well.
  void again(State next) {
    state_ = next;
    --p_;
  }

  // Looks one byte ahead without moving, and is false at the last byte.
  bool next_is(char ch) const { return p_ + 1 < static_cast<std::ptrdiff_t>(input_.size()) && input_[p_ + 1] == ch; }

  // Where the authority, host and port states end (a backslash counts as a
  // slash in special URLs).
  bool ends_authority(int c) const {
    return c == kEof || c == '/' || c == '?' || c == '#' || (url_.is_special() && c == '\\');
  }

  // The buffer up to an '@' is user info: the first ':' splits the user
  // name from the password, and an earlier '@' becomes part of them.
  void take_credentials() {
    if (at_sign_seen_) buffer_.insert(0, "%40");
    at_sign_seen_ = true;
    for (unsigned char b : buffer_) {
      if (b == ':' && !password_token_seen_) {
        password_token_seen_ = true;
        continue;
      }
      append_encoded(password_token_seen_ ? url_.password : url_.username, b, EncodeSet::userinfo);
    }
    buffer_.clear();
  }

  // The buffered digits as the port; the scheme's default port is no port.
  Result<void> take_port() {
    // The check after each digit keeps the value below 655360, so it cannot overflow. Leading
    // zeros are allowed: ":0080" is port 80, which for http means no port.
    std::uint32_t port = 0;
    for (char d : buffer_) {
      port = port * 10 + static_cast<std::uint32_t>(d - '0');
      if (port > 65535) return url_error("port out of range");
    }
    if (default_port(url_.scheme) == port)
      url_.port.reset();
    else
      url_.port = static_cast<std::uint16_t>(port);
    return ok();
  }

  // The buffered segment ends: ".." steps up, "." stays, anything else is
  // appended (a file URL's first segment "C|" becomes "C:").
  void end_path_segment(bool slash) {
    // At a slash, ".." only pops. At '?', '#' or the end it also adds an empty segment, so
    // "/a/b/.." gives ["a", ""], shown as "/a/".
    if (double_dot(buffer_)) {
      shorten_path(url_);
      if (!slash) url_.path.emplace_back();
    } else if (single_dot(buffer_) && !slash) {
      url_.path.emplace_back();
    } else if (!single_dot(buffer_)) {
      // Only the first segment of a file URL is rewritten from "C|" to "C:".
      if (url_.scheme == "file" && url_.path.empty() && windows_drive_letter(buffer_, false)) buffer_[1] = ':';
      url_.path.push_back(buffer_);
    }
    buffer_.clear();
  }

  void start_query() {
    url_.query = "";
    state_ = State::query;
  }

  void start_fragment() {
    url_.fragment = "";
    state_ = State::fragment;
  }

  void set_empty_host() {
    url_.host_kind = Url::HostKind::empty;
    url_.host.clear();
  }

  Result<void> set_host(std::string_view text, bool is_opaque) {
    auto parsed = TRY(parse_host(text, is_opaque));
    url_.host_kind = parsed.kind;
    url_.host = std::move(parsed.text);
    return ok();
  }

  std::string input_;
  std::ptrdiff_t p_ = 0;
  State state_ = State::scheme_start;
  Url url_;
  std::string buffer_;
  // These flags persist across the whole authority and host. inside_brackets_ tracks the current
  // '[' ... ']' span.
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
};

// Leading and trailing C0 controls and spaces go, and every tab and line
// break anywhere.
std::string without_ignored_controls(std::string_view raw) {
  std::size_t first = 0, last = raw.size();
  while (first < last && static_cast<unsigned char>(raw[first]) <= 0x20) ++first;
  while (last > first && static_cast<unsigned char>(raw[last - 1]) <= 0x20) --last;
  std::string input;
  for (char c : raw.substr(first, last - first))
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  return input;
}

}  // namespace

bool Url::is_special() const { return special_scheme(scheme); }

Result<Url> parse_url(std::string_view raw) { return UrlParser(without_ignored_controls(raw)).run(); }

std::string Url::protocol() const { return scheme + ":"; }
std::string Url::hostname() const { return host; }
std::string Url::port_text() const { return port ? std::to_string(*port) : ""; }
std::string Url::host_and_port() const { return port ? host + ":" + std::to_string(*port) : host; }

// Each segment is prefixed with '/', so ["a", ""] gives "/a/" and an empty path gives "".
std::string Url::pathname() const {
  if (has_opaque_path) return opaque_path;
  std::string out;
  for (auto& segment : path) out += "/" + segment;
  return out;
}

std::string Url::search() const { return query && !query->empty() ? "?" + *query : ""; }
std::string Url::hash() const { return fragment && !fragment->empty() ? "#" + *fragment : ""; }

std::string Url::href() const {
  std::string out = scheme + ":";
  if (has_host()) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host_and_port();
  } else if (!has_opaque_path && path.size() > 1 && path[0].empty()) {
    out += "/.";
  }
  out += pathname();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string Url::origin() const {
  // A blob URL takes the origin of the URL in its path, but only for http and https. Any other
  // blob URL gets "null".
  if (scheme == "blob") {
    auto inner = parse_url(pathname());
    if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
    return "null";
  }
  if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp")
    return scheme + "://" + host_and_port();
  return "null";
}

}  // namespace velmora::base
