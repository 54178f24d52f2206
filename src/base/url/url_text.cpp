/*
 * Percent-encodes and decodes URL components. in_set defines each encode set by building wider
 * sets from narrower ones: special_query and path contain query, and userinfo contains path.
 * append_encoded writes each byte either raw or as %XX with upper-case hex. The decoders look for
 * '%' followed by two hex digits.
 */
#include "base/url/url_text.hpp"

#include "base/url/url.hpp"

namespace velmora::base::url_detail {
namespace {

// Control bytes, DEL and every byte at or above 0x80 are in every set, so a UTF-8 sequence is
// always escaped byte by byte.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::c0: return false;
    case EncodeSet::fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::special_query: return in_set(c, EncodeSet::query) || c == '\'';
    case EncodeSet::path: return in_set(c, EncodeSet::query) || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::userinfo:
      return in_set(c, EncodeSet::path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return false;
}

}  // namespace

std::unexpected<std::string> url_error(std::string_view what) { return fail("invalid URL: " + std::string(what)); }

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
    // A '%' that is not followed by two hex digits is copied unchanged, including one in the last
    // two positions. So "a%2Fb" gives "a/b", and "100%" stays "100%".
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace velmora::base::url_detail

namespace velmora::base {

std::string decode_unreserved_escapes(std::string_view text) {
  using namespace url_detail;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      const char c = static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      // Only escapes of unreserved characters are decoded: letters, digits and "-._~". So "%41%2F"
      // becomes "A%2F", and every other escape stays as written, hex case included.
      if (is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~') {
        out += c;
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace velmora::base
