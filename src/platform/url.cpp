/*
 * Parses absolute URL text into a Url with the URL standard's state machine, and serializes it
 * back. parse_url trims the input and feeds each character, then an end marker, through State
 * cases that fill the scheme, userinfo, host, port, path or opaque path, query and fragment; a
 * state may step back so that the next one re-reads a character. parse_host serializes host text
 * as an IPv6, opaque, IPv4 or domain host. Url's accessors rebuild text from these fields.
 */
#include "platform/url.hpp"

#include <array>
#include <cstddef>

namespace velmora::platform {

namespace {

constexpr int kEof = -1;

std::unexpected<std::string> url_error(std::string_view what) {
  return fail("invalid URL: " + std::string(what));
}

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// Percent-encode sets. Bytes of non-ASCII code points are in every set.
enum class EncodeSet { c0, fragment, query, special_query, path, userinfo };

// Bytes below space or above tilde (controls, DEL and every UTF-8 byte) are in all sets;
// special_query and path contain query, and userinfo contains path.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::c0:
      return false;
    case EncodeSet::fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::special_query:
      return in_set(c, EncodeSet::query) || c == '\'';
    case EncodeSet::path:
      return in_set(c, EncodeSet::query) || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::userinfo:
      return in_set(c, EncodeSet::path) || c == '/' || c == ':' || c == ';' || c == '=' ||
             c == '@' || (c >= '[' && c <= '^') || c == '|';
  }
  return false;
}

// An encoded byte becomes '%' and two uppercase hex digits: a space gives %20, and 0xC3 gives %C3.
void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (!in_set(c, set)) {
    out += static_cast<char>(c);
    return;
  }
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

std::string encode_all(std::string_view text, EncodeSet set) {
  std::string out;
  for (unsigned char c : text) append_encoded(out, c, set);
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '%' without two hex digits after it is copied as it is: "a%41%g" decodes to "aA%g".
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Domains also refuse controls, '%' and DEL; parse_host checks them after percent-decoding, so
// "%2F" in a host fails as a '/'.
bool forbidden_domain_code_point(unsigned char c) {
  return forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// The standard's IPv4 number parser: decimal, octal with a leading 0, hex
// with 0x. Values saturate far above 2^32, where every caller fails anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  int radix = 10;
  // "0x1F" reads as 31, "017" as 15 and "17" as 17; a lone "0" stays decimal.
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    radix = 16;
    input.remove_prefix(2);
  } else if (input.size() >= 2 && input[0] == '0') {
    radix = 8;
    input.remove_prefix(1);
  }
  if (input.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : input) {
    int digit;
    if (radix == 16 && is_hex(c))
      digit = hex_value(c);
    else if (radix == 10 && is_digit(c))
      digit = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7')
      digit = c - '0';
    else
      return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    // The 2^40 cap keeps the next step below 2^64 (2^40 times 16 plus 15), so too-large numbers
    // never wrap.
    if (value > (std::uint64_t{1} << 40)) value = std::uint64_t{1} << 40;
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

// Whether a domain must be IPv4: after one trailing empty label is dropped, the last label is all
// digits or an IPv4 number, as in "1.2.3.4." or "a.0x1f".
bool ends_in_a_number(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

Result<std::uint32_t> parse_ipv4(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return url_error("IPv4 address has too many parts");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto number = parse_ipv4_number(part);
    if (!number) return url_error("invalid IPv4 address");
    numbers.push_back(*number);
  }
  // Every part but the last must fit in one byte.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return url_error("IPv4 address part out of range");
  // The last part fills the bytes the others leave: with n parts its limit is 256^(5-n), so one
  // part may reach 2^32 and four parts 256.
  std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return url_error("IPv4 address out of range");
  std::uint64_t address = numbers.back();
  // Earlier parts take the top bytes in order: "127.1" gives 1 plus 127 shifted by 24, which is
  // 127.0.0.1.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 255);
    if (shift) out += '.';
  }
  return out;
}

// Reads up to eight 16-bit pieces; compress records the piece index where "::" stood, and the
// pieces read after it are moved to the end at the finish.
Result<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  std::optional<int> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int {
    return i < input.size() ? static_cast<unsigned char>(input[i]) : kEof;
  };
  auto bad = [] { return url_error("invalid IPv6 address"); };
  // A leading ':' must begin "::"; piece 0 stays zero and compress becomes 1.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return bad();
    p += 2;
    compress = ++piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return bad();
    if (at(p) == ':') {
      if (compress) return bad();
      ++p;
      compress = ++piece;
      continue;
    }
    int value = 0, length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    // A '.' means the digits just read start an embedded IPv4 address: the position rewinds over
    // them and four decimal numbers fill two pieces, so piece may be at most 6.
    if (at(p) == '.') {
      if (length == 0) return bad();
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return bad();
      int numbers_seen = 0;
      while (at(p) != kEof) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4)
            ++p;
          else
            return bad();
        }
        if (!is_digit(at(p))) return bad();
        // A number may not have a leading zero: "01" fails, while a lone "0" passes.
        while (is_digit(at(p))) {
          int number = at(p) - '0';
          if (ipv4_piece == -1)
            ipv4_piece = number;
          else if (ipv4_piece == 0)
            return bad();
          else
            ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return bad();
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return bad();
      break;
    } else if (at(p) == ':') {
      ++p;
      if (at(p) == kEof) return bad();
    } else if (at(p) != kEof) {
      return bad();
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // The pieces after compress are swapped, last first, to the end: "1::2" leaves pieces 1, 0, 2
  // with compress 2, and the swap gives 1,0,0,0,0,0,0,2.
  if (compress) {
    int swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return bad();
  }
  return address;
}

// best_length starts at 1 and the test is strict, so a lone zero piece is never compressed and the
// first of equal runs wins.
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is compressed.
  int best = -1, best_length = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_length) {
      best = i;
      best_length = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  // ignore0 skips the rest of the compressed run; this ':' joins the previous piece's trailing ':'
  // into "::", so 1,0,0,0,0,0,0,2 gives "[1::2]".
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (best == i) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece;
    std::uint16_t v = address[i];
    do {
      piece.insert(piece.begin(), kHex[v & 15]);
      v = static_cast<std::uint16_t>(v >> 4);
    } while (v);
    out += piece;
    if (i != 7) out += ':';
  }
  return out + "]";
}

struct ParsedHost {
  Url::HostKind kind;
  std::string text;
};

Result<ParsedHost> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return url_error("unclosed IPv6 address");
    auto address = TRY(parse_ipv6(input.substr(1, input.size() - 2)));
    return ParsedHost{Url::HostKind::ipv6, serialize_ipv6(address)};
  }
  // Non-special schemes keep the host opaque: only forbidden bytes are checked, and controls and
  // non-ASCII bytes are percent-encoded.
  if (is_opaque) {
    for (unsigned char c : input)
      if (forbidden_host_code_point(c)) return url_error("forbidden host code point");
    return ParsedHost{Url::HostKind::opaque, encode_all(input, EncodeSet::c0)};
  }
  // Domains are percent-decoded and lowercased; non-ASCII bytes and "xn--" labels are refused, as
  // no internationalised-domain mapping is done here.
  std::string domain = percent_decode(input);
  for (char& c : domain) {
    if (static_cast<unsigned char>(c) >= 0x80)
      return url_error("non-ASCII domains are not supported");
    c = lower(c);
  }
  if (domain.empty()) return url_error("empty host");
  for (auto label : split_dots(domain))
    if (label.starts_with("xn--")) return url_error("punycode domains are not supported");
  for (unsigned char c : domain)
    if (forbidden_domain_code_point(c)) return url_error("forbidden domain code point");
  if (ends_in_a_number(domain)) {
    auto address = TRY(parse_ipv4(domain));
    return ParsedHost{Url::HostKind::ipv4, serialize_ipv4(address)};
  }
  return ParsedHost{Url::HostKind::domain, domain};
}

bool windows_drive_letter(std::string_view s, bool normalized) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || (!normalized && s[1] == '|'));
}

bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool double_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  auto dot = [](std::string_view t) { return t == "." || t == "%2e" || t == "%2E"; };
  if (s.size() == 4) return (dot(s.substr(0, 1)) && dot(s.substr(1))) || (dot(s.substr(0, 3)) && dot(s.substr(3)));
  if (s.size() == 6) return dot(s.substr(0, 3)) && dot(s.substr(3));
  return false;
}

void shorten_path(Url& url) {
  if (url.scheme == "file" && url.path.size() == 1 && windows_drive_letter(url.path[0], true))
    return;
  if (!url.path.empty()) url.path.pop_back();
}

enum class State {
  scheme_start, scheme, special_authority_slashes, special_authority_ignore_slashes,
  path_or_authority, authority, host, port, file, file_slash, file_host, path_start, path,
  opaque_path, query, fragment
};

}  // namespace

bool Url::is_special() const { return special_scheme(scheme); }

// No base URL is taken, so the input must begin with a scheme; a relative reference such as "/a"
// fails with missing scheme.
Result<Url> parse_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go, and every tab and line
  // break anywhere.
  std::size_t first = 0, last = raw.size();
  while (first < last && static_cast<unsigned char>(raw[first]) <= 0x20) ++first;
  while (last > first && static_cast<unsigned char>(raw[last - 1]) <= 0x20) --last;
  // Tabs and line breaks inside the text are dropped, so a line break inside "http" still parses
  // as "http".
  std::string input;
  for (char c : raw.substr(first, last - first))
    if (c != '\t' && c != '\n' && c != '\r') input += c;

  Url url;
  State state = State::scheme_start;
  std::string buffer;
  // at_sign_seen marks an earlier '@', inside_brackets stops a ':' inside an IPv6 literal from
  // starting a port, and password_token_seen marks the first userinfo ':'.
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  const std::ptrdiff_t size = static_cast<std::ptrdiff_t>(input.size());
  auto set_empty_host = [&] {
    url.host_kind = Url::HostKind::empty;
    url.host.clear();
  };
  auto set_host = [&](std::string_view text, bool is_opaque) -> Result<void> {
    auto host = TRY(parse_host(text, is_opaque));
    url.host_kind = host.kind;
    url.host = std::move(host.text);
    return ok();
  };

  // p runs one past the end so that every state sees kEof; a state re-reads a character by
  // decrementing p before the loop's increment.
  for (std::ptrdiff_t p = 0; p <= size; ++p) {
    const int c = p < size ? static_cast<unsigned char>(input[p]) : kEof;
    // Where the authority, host and port states end (a backslash counts as a
    // slash in special URLs).
    const bool ends_authority =
        c == kEof || c == '/' || c == '?' || c == '#' || (url.is_special() && c == '\\');
    auto remaining_starts = [&](char ch) { return p + 1 < size && input[p + 1] == ch; };
    switch (state) {
      // The first character must be a letter, and the scheme is lowercased, so "HTTP:" gives
      // "http".
      case State::scheme_start:
        if (is_alpha(c)) {
          buffer += lower(static_cast<char>(c));
          state = State::scheme;
        } else {
          return url_error("missing scheme");
        }
        break;

      case State::scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += lower(static_cast<char>(c));
        } else if (c == ':') {
          url.scheme = std::move(buffer);
          buffer.clear();
          if (url.scheme == "file") {
            state = State::file;
          } else if (url.is_special()) {
            state = State::special_authority_slashes;
          } else if (remaining_starts('/')) {
            state = State::path_or_authority;
            ++p;
          } else {
            url.has_opaque_path = true;
            state = State::opaque_path;
          }
        } else {
          return url_error("missing scheme");
        }
        break;

      case State::special_authority_slashes:
        if (c == '/' && remaining_starts('/')) {
          state = State::special_authority_ignore_slashes;
          ++p;
        } else {
          state = State::special_authority_ignore_slashes;
          --p;
        }
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --p;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::authority:
        if (c == '@') {
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (unsigned char b : buffer) {
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username, b,
                           EncodeSet::userinfo);
          }
          buffer.clear();
        } else if (ends_authority) {
          if (at_sign_seen && buffer.empty()) return url_error("missing host");
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::host:
        // A ':' outside brackets ends the host; the brackets keep the colons of "[::1]:8080"
        // inside it.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return url_error("missing host");
          TRY(set_host(buffer, !url.is_special()));
          buffer.clear();
          state = State::port;
        } else if (ends_authority) {
          --p;
          if (url.is_special() && buffer.empty()) return url_error("missing host");
          if (buffer.empty())
            set_empty_host();
          else
            TRY(set_host(buffer, !url.is_special()));
          buffer.clear();
          state = State::path_start;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;

      case State::port:
        if (is_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (ends_authority) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              if (port > 65535) return url_error("port out of range");
            }
            if (default_port(url.scheme) == port)
              url.port.reset();
            else
              url.port = static_cast<std::uint16_t>(port);
            buffer.clear();
          }
          state = State::path_start;
          --p;
        } else {
          return url_error("invalid port");
        }
        break;

      case State::file:
      case State::file_slash:
        // "file:" then up to two slashes of either kind lead to the host;
        // anything else starts the path at once.
        if (state == State::file) {
          url.scheme = "file";
          set_empty_host();
        }
        if (c == '/' || c == '\\') {
          state = state == State::file ? State::file_slash : State::file_host;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::file_host:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (windows_drive_letter(buffer, false)) {
            // The drive letter stays in the buffer and begins the path.
            state = State::path;
          } else {
            if (!buffer.empty()) TRY(set_host(buffer, false));
            if (buffer.empty() || (url.host_kind == Url::HostKind::domain && url.host == "localhost"))
              set_empty_host();
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::path_start:
        if (url.is_special()) {
          state = State::path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query = "";
          state = State::query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::fragment;
        } else if (c != kEof) {
          state = State::path;
          if (c != '/') --p;
        }
        break;

      case State::path:
        if (c == kEof || c == '/' || (url.is_special() && c == '\\') || c == '?' || c == '#') {
          bool slash = c == '/' || (url.is_special() && c == '\\');
          // ".." drops the last segment, and without a slash after it an empty segment follows, so
          // "/a/b/.." becomes "/a/".
          if (double_dot(buffer)) {
            shorten_path(url);
            if (!slash) url.path.emplace_back();
          } else if (single_dot(buffer) && !slash) {
            url.path.emplace_back();
          } else if (!single_dot(buffer)) {
            if (url.scheme == "file" && url.path.empty() && windows_drive_letter(buffer, false))
              buffer[1] = ':';
            url.path.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query = "";
            state = State::query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::fragment;
          }
        } else {
          // Segment bytes are encoded with the path set while buffered, so "a b" is stored as
          // "a%20b".
          append_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::path);
        }
        break;

      case State::opaque_path:
        if (c == '?') {
          url.query = "";
          state = State::query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::fragment;
        } else if (c != kEof) {
          append_encoded(url.opaque_path, static_cast<unsigned char>(c), EncodeSet::c0);
        }
        break;

      case State::query:
        // The query is buffered raw and encoded once at '#' or the end; a lone "?" leaves an empty
        // query that href keeps and search omits.
        if (c == '#' || c == kEof) {
          *url.query += encode_all(buffer, url.is_special() ? EncodeSet::special_query
                                                            : EncodeSet::query);
          buffer.clear();
          if (c == '#') {
            url.fragment = "";
            state = State::fragment;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::fragment:
        if (c != kEof) append_encoded(*url.fragment, static_cast<unsigned char>(c), EncodeSet::fragment);
        break;
    }
  }
  return url;
}

std::string Url::protocol() const { return scheme + ":"; }
std::string Url::hostname() const { return host; }
std::string Url::port_text() const { return port ? std::to_string(*port) : ""; }
std::string Url::host_and_port() const {
  return port ? host + ":" + std::to_string(*port) : host;
}

std::string Url::pathname() const {
  if (has_opaque_path) return opaque_path;
  std::string out;
  // Each segment is prefixed with '/', so segments a and "" give "/a/", and an empty path gives
  // "".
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
  // A blob URL takes the origin of the http or https URL in its path; any other inner URL, or a
  // failed parse, gives "null".
  if (scheme == "blob") {
    auto inner = parse_url(pathname());
    if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
    return "null";
  }
  if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
      scheme == "ftp")
    return scheme + "://" + host_and_port();
  return "null";
}

}  // namespace velmora::platform
