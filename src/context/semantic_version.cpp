/*
 * Parses and prints semantic versions. parse_semantic_version strips build metadata at the first
 * '+', then pre-release text at the first '-' of what remains. It checks both as dot-separated
 * identifier lists, then parses the three core numbers with leading-zero and overflow checks.
 * to_string joins the parts back together.
 */
#include "context/semantic_version.hpp"

#include <limits>

namespace velmora::context {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_ident_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }

// A numeric part: digits without a leading zero (except "0" itself).
Result<std::uint64_t> number(std::string_view part, std::string_view what) {
  if (part.empty()) return fail("empty " + std::string(what) + " version number");
  if (part.size() > 1 && part[0] == '0') return fail("leading zero in " + std::string(what) + " version number");
  std::uint64_t value = 0;
  for (char c : part) {
    if (!is_digit(c)) return fail("invalid character in " + std::string(what) + " version number");
    // Tests before multiplying that value × 10 + digit fits in 64 bits, so 18446744073709551615
    // parses but 18446744073709551616 fails.
    if (value > (std::numeric_limits<std::uint64_t>::max() - unsigned(c - '0')) / 10)
      return fail(std::string(what) + " version number too large");
    value = value * 10 + unsigned(c - '0');
  }
  return value;
}

// Dot-separated identifiers; numeric ones without leading zeros when
// `numeric_rule` is set (pre-release).
Result<void> identifiers(std::string_view text, bool numeric_rule, std::string_view what) {
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    // With no dot left, npos takes the rest of the text as the last identifier.
    std::string_view id = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    // Rejects "a..b", a leading or trailing dot, and empty text after '-' or '+'.
    if (id.empty()) return fail("empty identifier in " + std::string(what));
    bool all_digits = true;
    for (char c : id) {
      if (!is_ident_char(c)) return fail("invalid character in " + std::string(what));
      all_digits = all_digits && is_digit(c);
    }
    // Build metadata passes false, so "001" is accepted there but rejected in a pre-release.
    if (numeric_rule && all_digits && id.size() > 1 && id[0] == '0')
      return fail("leading zero in " + std::string(what));
    if (dot == std::string_view::npos) return ok();
    start = dot + 1;
  }
}

}  // namespace

Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion v;
  std::string_view core = text;
  // '+' is split off first because build metadata may contain '-': "1.0.0+a-b" keeps "a-b" as
  // build.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    TRY(identifiers(v.build, false, "build metadata"));
    core = core.substr(0, plus);
  }
  // For "1.2.3-rc.1+x" this gives pre-release "rc.1" and core "1.2.3", with build "x" already
  // removed.
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(core.substr(dash + 1));
    TRY(identifiers(v.pre_release, true, "pre-release"));
    core = core.substr(0, dash);
  }
  auto first = core.find('.');
  if (first == std::string_view::npos) return fail("version needs major.minor.patch");
  auto second = core.find('.', first + 1);
  if (second == std::string_view::npos || core.find('.', second + 1) != std::string_view::npos)
    return fail("version needs major.minor.patch");
  v.major = TRY(number(core.substr(0, first), "major"));
  v.minor = TRY(number(core.substr(first + 1, second - first - 1), "minor"));
  v.patch = TRY(number(core.substr(second + 1), "patch"));
  return v;
}

std::string to_string(const SemanticVersion& v) {
  std::string out = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  // Empty parts are omitted: 1, 2, 3 with build "x" prints "1.2.3+x".
  if (!v.pre_release.empty()) out += "-" + v.pre_release;
  if (!v.build.empty()) out += "+" + v.build;
  return out;
}

}  // namespace velmora::context
