/*
 * Parses and serialises URL hosts. parse_host takes one of three routes: a bracketed IPv6 address,
 * an opaque host for non-special schemes, or a domain. A domain is percent-decoded, converted to
 * ASCII and checked, then read as IPv4 when it ends in a number. The address readers return
 * numbers that the serialisers write in one canonical form.
 */
#include "base/url/url_host.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/url/url_idna.hpp"
#include "base/url/url_text.hpp"

namespace velmora::base::url_detail {
namespace {

bool forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
  }
}

// The domain check runs after percent-decoding, so "%2F" is refused as '/'.
bool forbidden_domain_code_point(unsigned char c) {
  return forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// The standard's IPv4 number parser: decimal, octal with a leading 0, hex
// with 0x. Values saturate far above 2^32, where every caller fails anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  int radix = 10;
  // "0x7f" is 127 in hex and "010" is 8 in octal. "08" fails as octal, while "0" alone stays
  // decimal 0 and a bare "0x" gives 0.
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
    // Saturating at 2^40, above every part limit, avoids overflow on long digit runs but still
    // fails the range checks.
    if (value > (std::uint64_t{1} << 40)) value = std::uint64_t{1} << 40;
  }
  return value;
}

// The result always has at least one part: "" gives [""] and "a..b" gives ["a", "", "b"].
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

bool ends_in_a_number(std::string_view input) {
  auto parts = split_dots(input);
  // One trailing dot is ignored, so "1.2.3.4." still ends in a number. "." and "" do not.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    // A last label made only of digits counts even when it is invalid, so "a.09" goes on to fail
    // in parse_ipv4 rather than becoming a domain.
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
  // Each part before the last is one byte. The last part fills the remaining bytes and must be
  // below 256^(5-n) for n parts. So "192.168.1" becomes 192.168.0.1.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return url_error("IPv4 address part out of range");
  std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return url_error("IPv4 address out of range");
  std::uint64_t address = numbers.back();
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

Result<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  std::optional<int> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int { return i < input.size() ? static_cast<unsigned char>(input[i]) : kEof; };
  auto bad = [] { return url_error("invalid IPv6 address"); };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return bad();
    p += 2;
    // compress records the piece index where the zeros of "::" go.
    compress = ++piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return bad();
    // A separator colon is consumed after its piece, so a colon here is the second of a "::". A
    // second "::" fails.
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
    // A '.' means the hex digits just read start an embedded IPv4 address. They are reread as
    // decimal, which needs two free pieces.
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
        while (is_digit(at(p))) {
          int number = at(p) - '0';
          // A part with a leading zero, like "01", fails; "0" alone is fine.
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
  // The pieces after "::" move to the end. For example, "1::2" is read as [1, 2, 0, ...] with
  // compress 1 and becomes [1, 0, 0, 0, 0, 0, 0, 2].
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
    // best_length starts at 1 and the comparison is strict, so single zero pieces are written out
    // and the first of equally long runs wins.
    if (j - i > best_length) {
      best = i;
      best_length = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    // ignore0 skips the rest of the compressed run. The previous piece already wrote one ':', so a
    // run in the middle needs just one more.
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

}  // namespace

Result<ParsedHost> parse_host(std::string_view input, bool is_opaque) {
  // A lone "[" fails here, because its last byte is '['.
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return url_error("unclosed IPv6 address");
    auto address = TRY(parse_ipv6(input.substr(1, input.size() - 2)));
    return ParsedHost{Url::HostKind::ipv6, serialize_ipv6(address)};
  }
  if (is_opaque) {
    for (unsigned char c : input)
      if (forbidden_host_code_point(c)) return url_error("forbidden host code point");
    return ParsedHost{Url::HostKind::opaque, encode_all(input, EncodeSet::c0)};
  }
  std::string domain = TRY(domain_to_ascii(percent_decode(input)));
  if (domain.empty()) return url_error("empty host");
  for (unsigned char c : domain)
    if (forbidden_domain_code_point(c)) return url_error("forbidden domain code point");
  if (ends_in_a_number(domain)) {
    auto address = TRY(parse_ipv4(domain));
    return ParsedHost{Url::HostKind::ipv4, serialize_ipv4(address)};
  }
  return ParsedHost{Url::HostKind::domain, domain};
}

}  // namespace velmora::base::url_detail
