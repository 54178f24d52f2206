#pragma once
// The URL parser's host parser: IPv6 in brackets, opaque hosts of
// non-special URLs, and domains (mapped to ASCII as browsers do), which
// become IPv4 addresses when they end in a number.

#include <string>
#include <string_view>

#include "base/url/url.hpp"
#include "core/result.hpp"

namespace velmora::base::url_detail {

struct ParsedHost {
  Url::HostKind kind;
  std::string text;  // serialised
};

Result<ParsedHost> parse_host(std::string_view input, bool is_opaque);

}  // namespace velmora::base::url_detail
