/*
 * Converts between bytes and base64 text with the standard alphabet and "=" padding. The local
 * decode turns text into bytes and stops at the first fault it meets. decode_canonical_base64
 * accepts that result only when encode_base64 of the bytes gives back the exact input, so each
 * byte string has a single accepted text. Both directions use kAlphabet, and decoding looks
 * symbols up through kTable, which is built from it at compile time.
 */
#include "base/encoding/base64.hpp"

#include <array>
#include <cstdint>

namespace velmora::base {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;
constexpr char kPad = '=';

constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> table{};
  for (auto& entry : table) entry = kInvalid;
  // Every byte outside the alphabet, "=" included, keeps kInvalid; each alphabet character maps to
  // its 6-bit index, so "A" gives 0 and "/" gives 63.
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}
constexpr auto kTable = make_table();

std::uint8_t symbol_value(char c) { return kTable[static_cast<unsigned char>(c)]; }

std::string invalid_symbol(std::size_t offset, char c) {
  // The byte is printed as its decimal value rather than as a character, so unprintable input
  // still gives a readable message.
  return "Invalid symbol " + std::to_string(static_cast<unsigned char>(c)) + ", offset " + std::to_string(offset) + ".";
}

// The decoder proper. It checks, in this order: a lone trailing symbol that
// is no symbol at all; every symbol of the groups before the last one; the
// last group's symbols and padding; the length; the padding; the unused bits.
Result<std::string> decode(std::string_view text) {
  const std::size_t n = text.size();
  const std::size_t remainder = n % 4;
  // A remainder of 1 can never form a group. An invalid, non-"=" byte in that spot is reported
  // before the earlier groups are scanned; a valid one ends in the length error further down.
  if (remainder == 1 && text[n - 1] != kPad && symbol_value(text[n - 1]) == kInvalid)
    return fail(invalid_symbol(n - 1, text[n - 1]));

  // The last group, complete or not, may hold padding and is read apart.
  std::size_t body = n - remainder;
  // With no partial group, the last full group goes to the tail loop because it may hold padding;
  // for empty text body stays 0 and nothing is read.
  if (remainder == 0) body = n >= 4 ? n - 4 : 0;

  std::string out;
  out.reserve(n / 4 * 3 + 3);
  for (std::size_t i = 0; i < body; i += 4) {
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      std::uint8_t v = symbol_value(text[i + k]);
      if (v == kInvalid) return fail(invalid_symbol(i + k, text[i + k]));
      // Four 6-bit values fill the low 24 bits, which give three bytes, most significant first.
      group = (group << 6) | v;
    }
    out += static_cast<char>(group >> 16);
    out += static_cast<char>((group >> 8) & 0xFF);
    out += static_cast<char>(group & 0xFF);
  }

  std::uint8_t morsels[4] = {0, 0, 0, 0};
  std::size_t symbols = 0;
  std::size_t padding = 0;
  std::size_t first_pad = 0;
  char last_symbol = 0;
  for (std::size_t k = 0; body + k < n; ++k) {
    char c = text[body + k];
    if (c == kPad) {
      // Padding may only follow two or three symbols of a group.
      if (k < 2) return fail(invalid_symbol(body + k, c));
      if (padding == 0) first_pad = k;
      ++padding;
      continue;
    }
    // A symbol after "=" is reported at the offset of the first "=", not at the symbol itself.
    if (padding > 0) return fail(invalid_symbol(body + first_pad, kPad));
    last_symbol = c;
    std::uint8_t v = symbol_value(c);
    if (v == kInvalid) return fail(invalid_symbol(body + k, c));
    morsels[symbols++] = v;
  }
  // Example: "QUJDR" leaves one symbol after a body of 4 and fails with length 5.
  if (n != 0 && symbols < 2) return fail("Invalid input length: " + std::to_string(body + symbols));
  // Unpadded or short-padded tails fail here: "QQ" (2) and "QQ=" (3) fail, while "QQ==" (4)
  // passes.
  if ((padding + symbols) % 4 != 0) return fail("Invalid padding");

  // Two symbols give 1 byte, three give 2, four give 3.
  const std::size_t tail_bytes = symbols * 6 / 8;
  std::uint32_t bits = (std::uint32_t{morsels[0]} << 26) | (std::uint32_t{morsels[1]} << 20) |
                       (std::uint32_t{morsels[2]} << 14) | (std::uint32_t{morsels[3]} << 8);
  // The mask covers every bit below the kept bytes. With one byte it catches the low 4 bits of the
  // second symbol: "QR==" ("R" is 17, low bits 0001) fails at offset 1, while "QQ==" gives "A".
  // Only empty text gives tail_bytes 0, and its bits are all zero.
  const std::uint32_t unused = tail_bytes == 0 ? ~std::uint32_t{0} : ~std::uint32_t{0} >> (tail_bytes * 8);
  if ((bits & unused) != 0)
    return fail("Invalid last symbol " + std::to_string(static_cast<unsigned char>(last_symbol)) + ", offset " +
                std::to_string(body + symbols - 1) + ".");
  for (std::size_t i = 0; i < tail_bytes; ++i) {
    // Kept bytes are read from the top of bits, shifting each one out in turn.
    out += static_cast<char>(bits >> 24);
    bits <<= 8;
  }
  return out;
}

}  // namespace

Result<std::string> decode_canonical_base64(std::string_view text) {
  std::string bytes = TRY(decode(text));
  // The decoder's checks already leave one text per byte string; encoding
  // again keeps that promise independent of them.
  if (encode_base64(bytes) != text) return fail("Noncanonical base64");
  return bytes;
}

std::string encode_base64(std::string_view bytes) {
  std::string out;
  // Each started 3-byte group becomes 4 characters, so 4 bytes reserve 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t group = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
    out += kAlphabet[group >> 18];
    out += kAlphabet[(group >> 12) & 0x3F];
    out += kAlphabet[(group >> 6) & 0x3F];
    out += kAlphabet[group & 0x3F];
  }
  // One left-over byte gives two symbols and "==" ("A" becomes "QQ=="); two give three symbols and
  // "=". The shifts leave the unused low bits zero, as the decoder requires.
  std::size_t left = bytes.size() - i;
  if (left == 1) {
    std::uint32_t group = std::uint32_t{p[i]} << 16;
    out += kAlphabet[group >> 18];
    out += kAlphabet[(group >> 12) & 0x3F];
    out += "==";
  } else if (left == 2) {
    std::uint32_t group = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8);
    out += kAlphabet[group >> 18];
    out += kAlphabet[(group >> 12) & 0x3F];
    out += kAlphabet[(group >> 6) & 0x3F];
    out += '=';
  }
  return out;
}

}  // namespace velmora::base
