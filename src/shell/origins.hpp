#pragma once
// Origins of URLs, compared with the backend's: the download permission and
// the OAuth callback redirect both ask whether a URL belongs to the backend.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/url/url.hpp"

namespace velmora::shell {

// A tuple origin. Opaque origins (about:, data:, file:, other schemes) have
// no value and equal nothing, not even themselves.
struct TupleOrigin {
  std::string scheme;
  base::Url::HostKind host_kind = base::Url::HostKind::none;
  std::string host;
  std::uint16_t port = 0;
  friend bool operator==(const TupleOrigin&, const TupleOrigin&) = default;
};

// ftp, http, https, ws and wss: (scheme, host as parsed, explicit or
// default port). blob: the origin of the URL in its path when that parses,
// whatever its scheme. Everything else: opaque.
std::optional<TupleOrigin> url_origin(const base::Url& url);

bool same_origin(const base::Url& a, const base::Url& b);

inline constexpr std::string_view kProviderCallbackPath = "/api/auth/oauth/yandex/callback";
inline constexpr std::string_view kBackendCallbackPath = "/workspace-api/api/auth/oauth/yandex/callback";

// Whether `url` (text) parses and has the origin of `base`; false without a
// base.
bool has_backend_origin(std::string_view url, const std::optional<base::Url>& base);

// The backend's callback for a provider callback on a foreign origin: the
// base's scheme, host and port, the backend callback path and the URL's
// query unchanged (no fragment). The path is compared as the request sends
// it, escapes of unreserved characters decoded ("%63allback" is the
// callback; "yandex%2Fcallback" is not). Nothing for any other URL, for a
// URL that already has the backend's origin, or without a base.
std::optional<base::Url> backend_callback_for(const base::Url& url, const std::optional<base::Url>& base);

}  // namespace velmora::shell
