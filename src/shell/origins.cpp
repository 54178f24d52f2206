/*
 * Works out the tuple origins of parsed URLs and compares them with the backend's base URL.
 * url_origin gives network schemes a (scheme, host kind, host, port) origin and unwraps blob:
 * URLs. same_origin and has_backend_origin build on it, and treat any opaque origin as unequal.
 * backend_callback_for uses the same comparison to rewrite a provider callback on a foreign origin
 * into the backend's callback URL.
 */
#include "shell/origins.hpp"

#include <map>

namespace velmora::shell {

namespace {

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  static const std::map<std::string_view, std::uint16_t> kPorts{
      {"ftp", 21}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}};
  auto it = kPorts.find(scheme);
  if (it == kPorts.end()) return std::nullopt;
  return it->second;
}

// Each nested blob: level re-parses the opaque path and adds one to depth, so a chain deeper than
// four levels ends as opaque.
std::optional<TupleOrigin> origin_at_depth(const base::Url& url, int depth) {
  if (url.scheme == "blob") {
    // blob:blob:… nests; a few levels are plenty for any real URL.
    if (depth > 4 || !url.has_opaque_path) return std::nullopt;
    auto inner = base::parse_url(url.opaque_path);
    if (!inner) return std::nullopt;
    return origin_at_depth(*inner, depth + 1);
  }
  auto port = default_port(url.scheme);
  if (!port) return std::nullopt;
  return TupleOrigin{url.scheme, url.host_kind, url.host, url.port.value_or(*port)};
}

}  // namespace

std::optional<TupleOrigin> url_origin(const base::Url& url) { return origin_at_depth(url, 0); }

bool same_origin(const base::Url& a, const base::Url& b) {
  auto oa = url_origin(a);
  auto ob = url_origin(b);
  // Either side opaque makes the answer false, even when both are the same URL.
  return oa && ob && *oa == *ob;
}

bool has_backend_origin(std::string_view url, const std::optional<base::Url>& base) {
  if (!base) return false;
  auto parsed = base::parse_url(url);
  return parsed && same_origin(*parsed, *base);
}

std::optional<base::Url> backend_callback_for(const base::Url& url, const std::optional<base::Url>& base) {
  if (!base) return std::nullopt;
  if (same_origin(url, *base)) return std::nullopt;
  // Judged as the request will carry it: a path that spells the callback with
  // escaped letters reaches the provider's server as the callback itself.
  if (base::decode_unreserved_escapes(url.pathname()) != kProviderCallbackPath) return std::nullopt;
  // A base without a tuple origin has no host or port to borrow, so nothing is built.
  if (!url_origin(*base)) return std::nullopt;
  base::Url target = *base;
  target.has_opaque_path = false;
  target.opaque_path.clear();
  target.path.clear();
  // The leading "/" is dropped, then each "/"-separated piece becomes one path segment, six for
  // the constant as written.
  std::string_view rest = kBackendCallbackPath.substr(1);
  for (auto slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
    target.path.emplace_back(rest.substr(0, slash));
    rest.remove_prefix(slash + 1);
  }
  target.path.emplace_back(rest);
  // The query, which carries the provider's parameters, is copied over unchanged.
  target.query = url.query;
  target.fragment.reset();
  return target;
}

}  // namespace velmora::shell
