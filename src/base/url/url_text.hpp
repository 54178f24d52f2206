#pragma once
// The character classes and percent-encoding of URLs, shared by the URL
// parser and its host parser.

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace velmora::base::url_detail {

// The code point after the end of the input.
inline constexpr int kEof = -1;

// "invalid URL: <what>".
std::unexpected<std::string> url_error(std::string_view what);

inline bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_digit(int c) { return c >= '0' && c <= '9'; }
inline bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
inline int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Percent-encode sets. Bytes of non-ASCII code points are in every set.
enum class EncodeSet { c0, fragment, query, special_query, path, userinfo };

// Appends `c`, percent-encoded when it is in `set`.
void append_encoded(std::string& out, unsigned char c, EncodeSet set);
std::string encode_all(std::string_view text, EncodeSet set);
// Every "%XX" with two hex digits as its byte; a stray '%' stays.
std::string percent_decode(std::string_view text);

}  // namespace velmora::base::url_detail
