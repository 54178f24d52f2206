#include "base/json/float_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <version>

#if !defined(__cpp_lib_to_chars)
// Standard libraries without a floating-point from_chars (libc++ 16, used by
// the fuzz build). strtod alone would follow the process locale, which the
// GUI toolkit sets from the environment, so parse in an explicit "C" locale.
#include <locale.h>
#include <stdlib.h>

#include <string>
#endif

namespace velmora::base {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The power of ten of the literal's leading non-zero digit, or nullopt when
// every digit of its mantissa is zero. Saturates far outside double's range.
std::optional<std::int64_t> leading_power(std::string_view s) {
  std::size_t i = (!s.empty() && s[0] == '-') ? 1 : 0;
  std::size_t int_begin = i;
  while (i < s.size() && is_digit(s[i])) ++i;
  std::size_t int_end = i;
  std::optional<std::int64_t> lead;
  for (std::size_t k = int_begin; k < int_end; ++k) {
    if (s[k] != '0') {
      lead = static_cast<std::int64_t>(int_end - k) - 1;
      break;
    }
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t frac_begin = i;
    while (i < s.size() && is_digit(s[i])) {
      if (!lead && s[i] != '0') lead = -static_cast<std::int64_t>(i - frac_begin) - 1;
      ++i;
    }
  }
  if (!lead) return std::nullopt;
  std::int64_t exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    constexpr std::int64_t kCap = 1'000'000'000;
    for (; i < s.size() && is_digit(s[i]); ++i) {
      exponent = exponent * 10 + (s[i] - '0');
      if (exponent > kCap) exponent = kCap;
    }
    if (negative) exponent = -exponent;
  }
  // |lead| is at most the literal's length, far below the cap.
  std::int64_t power = *lead + exponent;
  return power;
}

}  // namespace

std::optional<double> parse_json_float(std::string_view literal) {
  bool negative = !literal.empty() && literal[0] == '-';
  auto power = leading_power(literal);
  if (!power) return negative ? -0.0 : 0.0;
#if defined(__cpp_lib_to_chars)
  double value = 0;
  auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  (void)end;
  if (ec == std::errc::result_out_of_range) {
    // Out of range in either direction: too large is an error, too small
    // reads as zero.
    if (*power >= 0) return std::nullopt;
    return negative ? -0.0 : 0.0;
  }
  if (ec != std::errc{} || std::isinf(value)) return std::nullopt;
  return value;
#else
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  std::string copy(literal);
  double value = strtod_l(copy.c_str(), nullptr, c_locale);
  if (std::isinf(value)) return std::nullopt;
  return value;
#endif
}

}  // namespace velmora::base
