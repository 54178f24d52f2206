#pragma once
// A URL parser that follows the WHATWG URL Standard's basic URL parser for
// absolute URLs (no base URL): special and non-special schemes, IPv4 hosts in
// every numeric notation, IPv6 hosts, opaque hosts and paths, the standard's
// percent-encode sets, dot segments, file URLs with drive letters, default
// ports, serialisation and origin.
//
// Narrower than the standard in one place: domains are handled as ASCII
// only. A host that holds non-ASCII text, or a label in punycode ("xn--"),
// needs the full IDNA mapping and is refused here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace velmora::base {

struct Url {
  enum class HostKind { none, domain, ipv4, ipv6, opaque, empty };

  std::string scheme;  // lower case, without ':'
  std::string username;
  std::string password;
  HostKind host_kind = HostKind::none;
  std::string host;                   // serialised: "a.b", "1.2.3.4", "[::1]", opaque text, ""
  std::optional<std::uint16_t> port;  // none also when the default was given
  bool has_opaque_path = false;
  std::string opaque_path;
  std::vector<std::string> path;
  std::optional<std::string> query;     // without '?'
  std::optional<std::string> fragment;  // without '#'

  bool is_special() const;
  bool has_host() const { return host_kind != HostKind::none; }

  // The serialisations that the standard's URL API exposes.
  std::string href() const;
  std::string protocol() const;  // "http:"
  std::string hostname() const;  // host as serialised
  std::string host_and_port() const;
  std::string port_text() const;  // "" when none
  std::string pathname() const;
  std::string search() const;  // "" or "?..."
  std::string hash() const;    // "" or "#..."
  std::string origin() const;  // "null" for an opaque origin
};

// Parses `input` as an absolute URL. The error text names what is wrong,
// e.g. "invalid URL: port out of range".
Result<Url> parse_url(std::string_view input);

// `text` with every escape of an unreserved character ("%41" or "%7e": a
// letter, a digit, '-', '.', '_' or '~') written as that character, either
// case of hex digits; every other escape stays as written. HTTP stacks
// (libsoup among them) normalise a request's path this way before it leaves,
// so this is the path that a server receives.
std::string decode_unreserved_escapes(std::string_view text);

}  // namespace velmora::base
