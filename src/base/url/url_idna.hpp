#pragma once
// A domain as a browser turns it into ASCII: Unicode host names and
// full-width or otherwise mapped characters go through UTS #46 (non-
// transitional, bidi and joiner checks, no hyphen or DNS-length checks).

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace velmora::base::url_detail {

// `domain` is percent-decoded UTF-8 (invalid sequences fail as the
// replacement character does). The result is lower-case ASCII.
Result<std::string> domain_to_ascii(std::string_view domain);

}  // namespace velmora::base::url_detail
