/*
 * Validates, decodes, encodes and repairs UTF-8 through one classifier, sequence_length, which
 * gives a well-formed sequence's length or the negated length of the maximal ill-formed subpart.
 * The three readers therefore agree on where characters begin and end. append_utf8 is the encoder
 * and checks nothing.
 */
#include "base/text/utf8.hpp"

namespace velmora::base {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the well-formed sequence at `i`, or the length of its
// maximal ill-formed subpart as a negative number (at least one byte).
int sequence_length(std::string_view s, std::size_t i) {
  // Past the end the lambda gives -1, which fails every range check, so a truncated sequence
  // becomes an ill-formed subpart rather than an out-of-bounds read.
  auto byte = [&](std::size_t k) -> int { return k < s.size() ? static_cast<unsigned char>(s[k]) : -1; };
  int lead = byte(i);
  if (lead < 0x80) return 1;
  int need;
  // Only the first continuation byte's range depends on the lead. The narrowed ranges below refuse
  // overlong forms, surrogates and values above U+10FFFF.
  int low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // C0, C1, F5 to FF and a lone continuation byte each form a one-byte subpart.
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    int b = byte(i + static_cast<std::size_t>(k));
    int lo = k == 1 ? low : 0x80, hi = k == 1 ? high : 0xBF;
    // Failing at byte k means the lead plus k-1 good continuations form the subpart. For example,
    // E2 82 followed by 41 gives -2, and 41 is then read on its own.
    if (b < lo || b > hi) return -k;
  }
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const int length = sequence_length(text, i);
    if (length < 0) return false;
    i += static_cast<std::size_t>(length);
  }
  return true;
}

void append_utf8(std::string& out, unsigned code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

Utf8Character decode_utf8_at(std::string_view bytes, std::size_t offset) {
  if (offset >= bytes.size()) return {U'\uFFFD', 0};
  const int length = sequence_length(bytes, offset);
  if (length < 0) return {U'\uFFFD', static_cast<std::size_t>(-length)};
  const auto byte = [&](int k) {
    return static_cast<char32_t>(static_cast<unsigned char>(bytes[offset + static_cast<std::size_t>(k)]));
  };
  if (length == 1) return {byte(0), 1};
  // The mask keeps the lead's payload bits: 0x1F for two bytes, 0x0F for three and 0x07 for four.
  char32_t scalar = byte(0) & (0xFFu >> (length + 1));
  for (int k = 1; k < length; ++k) scalar = (scalar << 6) | (byte(k) & 0x3F);
  return {scalar, static_cast<std::size_t>(length)};
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    int length = sequence_length(bytes, i);
    if (length > 0) {
      out.append(bytes.substr(i, static_cast<std::size_t>(length)));
      i += static_cast<std::size_t>(length);
    } else {
      out.append(kReplacement);
      i += static_cast<std::size_t>(-length);
    }
  }
  return out;
}

}  // namespace velmora::base
