#include "base/text/unicode_text.hpp"

#include <unicode/casemap.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>

#include <cstdint>

namespace velmora::base {

bool is_nfc(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return false;  // no data: fail closed
  const bool normalized =
      nfc->isNormalizedUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())), status);
  // Only reachable for malformed input, which callers have refused already.
  return U_SUCCESS(status) && normalized;
}

std::optional<std::string> unicode_lower(std::string_view text) {
  // Full lower-casing grows a text by at most a factor of three (U+0130
  // takes two bytes and becomes three); start there and retry on overflow.
  std::string out(text.size() * 3 + 4, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t written =
        icu::CaseMap::utf8ToLower("", 0, text.data(), static_cast<std::int32_t>(text.size()), out.data(),
                                  static_cast<std::int32_t>(out.size()), nullptr, status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(written), '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::nullopt;
    out.resize(static_cast<std::size_t>(written));
    return out;
  }
  return std::nullopt;
}

std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  for (unsigned char byte : text) {
    if ((byte & 0xC0) != 0x80) ++units;  // a lead byte starts one character
    if (byte >= 0xF0) ++units;           // four-byte characters need a surrogate pair
  }
  return units;
}

}  // namespace velmora::base
