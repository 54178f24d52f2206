/*
 * Turns a percent-decoded domain into lower-case ASCII. Plain ASCII domains with no "xn--" label
 * are only lower-cased. Everything else goes through one UTS #46 handle that is opened on first
 * use and kept until the program exits. Its error bits are masked so that findings about hyphens,
 * empty labels and DNS lengths do not fail the domain.
 */
#include "base/url/url_idna.hpp"

#include <unicode/uidna.h>

#include <memory>

#include "base/text/utf8.hpp"
#include "base/url/url_text.hpp"

namespace velmora::base::url_detail {
namespace {

struct IdnaDeleter {
  void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// The function-local static opens the handle once, and its initialisation is thread-safe. If ICU
// fails to open it, the pointer stays null, and every later call sees null rather than trying
// again.
const UIDNA* uts46() {
  static const std::unique_ptr<UIDNA, IdnaDeleter> idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UIDNA, IdnaDeleter> made(uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
        &status));
    if (U_FAILURE(status)) made.reset();
    return made;
  }();
  return idna.get();
}

// Browsers do not check hyphens or DNS lengths.
constexpr std::uint32_t kIgnoredErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                         UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                         UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// Any byte at or above 0x80 gives false, and so does a label starting "xn--" in any case, since
// both need IDNA validation. So "Example.COM" gives true, while "xn--abc.com" and "café.com" give
// false. The loop runs up to i == size so that the last label, which has no trailing dot, is
// checked too.
bool is_ascii_lower_without_punycode(std::string_view domain) {
  std::size_t label_start = 0;
  for (std::size_t i = 0; i <= domain.size(); ++i) {
    if (i < domain.size() && static_cast<unsigned char>(domain[i]) >= 0x80) return false;
    if (i == domain.size() || domain[i] == '.') {
      std::string_view label = domain.substr(label_start, i - label_start);
      if (label.size() >= 4 && (label[0] | 0x20) == 'x' && (label[1] | 0x20) == 'n' && label[2] == '-' &&
          label[3] == '-')
        return false;
      label_start = i + 1;
    }
  }
  return true;
}

}  // namespace

Result<std::string> domain_to_ascii(std::string_view domain) {
  // The common case needs no mapping beyond lower case.
  if (is_ascii_lower_without_punycode(domain)) {
    std::string out(domain);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
  }
  const UIDNA* idna = uts46();
  if (!idna) return url_error("the IDNA mapping is not available");
  const std::string text = utf8_lossy(domain);
  // The first buffer is a guess of four bytes per input byte plus 64. On U_BUFFER_OVERFLOW_ERROR,
  // ICU returns the needed length in n, so the second attempt gets a buffer of exactly that size.
  std::string out(text.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t n = uidna_nameToASCII_UTF8(idna, text.data(), int32_t(text.size()), out.data(), int32_t(out.size()),
                                             &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(std::size_t(n), '\0');
      continue;
    }
    // Any error bit left after masking kIgnoredErrors fails the domain, for example a bidi or
    // joiner violation.
    if (U_FAILURE(status) || (info.errors & ~kIgnoredErrors) != 0) return url_error("invalid domain");
    out.resize(std::size_t(n));
    return out;
  }
  // Reached only if the resized buffer also overflowed.
  return url_error("invalid domain");
}

}  // namespace velmora::base::url_detail
