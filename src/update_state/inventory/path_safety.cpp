/*
 * Decides whether an inventory path may be used. The whole text must be valid NFC UTF-8 with no
 * control byte and no forbidden ASCII byte. It is then split on "/", and each component is checked
 * for emptiness, dot names, a trailing space or dot, and a reserved device stem before being
 * appended to the relative path that is returned.
 */
#include "update_state/inventory/path_safety.hpp"

#include <array>

#include "base/text/unicode_text.hpp"

namespace velmora::update_state {
namespace {

// Together with bytes below 0x20, these make up every byte refused anywhere in a path.
constexpr std::string_view kForbidden = "\\:*?\"<>|";

bool is_forbidden_byte(unsigned char byte) {
  // Every forbidden character is ASCII, and UTF-8 never uses ASCII bytes
  // inside a multi-byte character, so a byte scan sees exactly them.
  return byte < 0x20 || kForbidden.find(static_cast<char>(byte)) != std::string_view::npos;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ascii_folded(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (ascii_lower(text[i]) != lower[i]) return false;
  return true;
}

// con, prn, aux, nul, and com / lpt followed by one of 1-9 or the
// superscript digits one, two and three; only ASCII letters fold.
bool is_reserved_device_stem(std::string_view stem) {
  // The whole stem must match, so "console" is not reserved.
  for (std::string_view name : {"con", "prn", "aux", "nul"})
    if (equals_ascii_folded(stem, name)) return true;
  if (stem.size() < 4) return false;
  const std::string_view prefix = stem.substr(0, 3);
  if (!equals_ascii_folded(prefix, "com") && !equals_ascii_folded(prefix, "lpt")) return false;
  const std::string_view digit = stem.substr(3);
  // "COM1" is reserved, but "COM0" and "COM10" are not.
  if (digit.size() == 1) return digit[0] >= '1' && digit[0] <= '9';
  // Each superscript is two UTF-8 bytes, so it is compared as text rather than as one byte.
  static constexpr std::array<std::string_view, 3> kSuperscripts = {"\u00B9", "\u00B2", "\u00B3"};
  for (std::string_view superscript : kSuperscripts)
    if (digit == superscript) return true;
  return false;
}

bool is_safe_component(std::string_view component) {
  if (component.empty() || component == "." || component == "..") return false;
  const char last = component.back();
  if (last == ' ' || last == '.') return false;
  // The stem ends at the first dot, so "nul.txt" and "NUL.tar.gz" are refused while "null.txt" is
  // allowed.
  return !is_reserved_device_stem(component.substr(0, component.find('.')));
}

}  // namespace

Result<std::filesystem::path> safe_update_path(std::string_view text) {
  if (text.empty() || !base::is_valid_utf8(text) || !base::is_nfc(text)) return fail("Unsafe update path");
  for (unsigned char byte : text)
    if (is_forbidden_byte(byte)) return fail("Unsafe update path");

  std::filesystem::path relative;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = text.find('/', start);
    const std::string_view component =
        text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // The last component is checked too, since find returned npos for it and substr takes the rest
    // of the text.
    if (!is_safe_component(component)) return fail("Unsafe Windows update path");
    relative /= std::filesystem::path(std::string(component));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return relative;
}

}  // namespace velmora::update_state
