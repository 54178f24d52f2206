// Origins compared with the backend's, and the OAuth callback rewrite.

#include <gtest/gtest.h>

#include "shell/origins.hpp"

namespace velmora::shell {
namespace {

// Turns the parse result into an optional so a case can assert it parsed, and so it fits the
// optional backend that has_backend_origin and backend_callback_for take, where nullopt means no
// backend.
std::optional<base::Url> url(const std::string& text) {
  auto parsed = base::parse_url(text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

// Only scheme, host and effective port decide: user info, path, query and fragment are ignored, a
// blob: prefix is unwrapped even twice, and "localhost" is not taken as 127.0.0.1.
TEST(Origins, AUrlHasTheBackendOriginWithTheSameSchemeHostAndEffectivePort) {
  const auto base = url("http://127.0.0.1:43121/");
  ASSERT_TRUE(base);
  struct Case {
    std::string url;
    bool same;
  };
  const std::vector<Case> cases{
      {"http://127.0.0.1:43121/any/path?q=1#f", true},
      {"http://127.0.0.1:43121", true},
      {"http://user:pw@127.0.0.1:43121/", true},
      {"blob:http://127.0.0.1:43121/5f0c-uuid", true},
      {"blob:blob:http://127.0.0.1:43121/x", true},
      {"http://localhost:43121/", false},
      {"https://127.0.0.1:43121/", false},
      {"ws://127.0.0.1:43121/", false},
      {"http://127.0.0.1:43122/", false},
      {"http://127.0.0.1/", false},
      {"http://[::1]:43121/", false},
      {"blob:https://127.0.0.1:43121/x", false},
      {"blob:not a url", false},
      {"about:blank", false},
      {"data:text/html,x", false},
      {"file:///tmp/x", false},
      {"no url at all", false},
      {"", false},
  };
  // Each case prints its URL on failure, so one bad case does not hide the others.
  for (const auto& c : cases) EXPECT_EQ(has_backend_origin(c.url, base), c.same) << c.url;
  // Without a backend nothing has its origin.
  EXPECT_FALSE(has_backend_origin("http://127.0.0.1:43121/", std::nullopt));
  // A default port written out is the same port.
  EXPECT_TRUE(has_backend_origin("http://127.0.0.1/x", url("http://127.0.0.1:80/")));
  // Opaque origins equal nothing, not even the same URL.
  EXPECT_FALSE(same_origin(*url("about:blank"), *url("about:blank")));
}

// A callback path on any origin but the backend's is moved under the backend, keeping its query
// and dropping its fragment; the same path on the backend's own origin gives no target.
TEST(Origins, TheProviderCallbackOnAForeignOriginGoesToTheBackendWithItsQuery) {
  const auto base = url("http://127.0.0.1:43121/");
  // The backend origin followed by "/workspace-api" and then the provider's path.
  const std::string backend = "http://127.0.0.1:43121/workspace-api/api/auth/oauth/yandex/callback";
  struct Case {
    std::string url;
    std::optional<std::string> target;
  };
  // The path must match exactly: a trailing slash, a capital letter or a leading segment gives no
  // target, and "%59andex" decodes to "Yandex", which fails, while "%79andex" passes.
  const std::vector<Case> cases{
      {"https://idp.example/api/auth/oauth/yandex/callback?code=1&state=2#frag", backend + "?code=1&state=2"},
      {"https://idp.example/api/auth/oauth/yandex/callback", backend},
      {"https://idp.example/api/auth/oauth/yandex/callback?", backend + "?"},
      {"http://localhost:43121/api/auth/oauth/yandex/callback?a=%20b", backend + "?a=%20b"},
      {"http://127.0.0.1:9/api/auth/oauth/yandex/callback?x", backend + "?x"},
      {"http://127.0.0.1:43121/api/auth/oauth/yandex/callback?code=1", std::nullopt},
      {"https://idp.example/api/auth/oauth/yandex/callback/", std::nullopt},
      {"https://idp.example/api/auth/oauth/Yandex/callback", std::nullopt},
      {"https://idp.example/x/api/auth/oauth/yandex/callback", std::nullopt},
      // Escaped letters reach the server decoded, in either case of hex
      // digits; an escaped '/' and other reserved bytes stay as written.
      {"https://idp.example/api/auth/oauth/yandex/%63allback?code=c10", backend + "?code=c10"},
      {"https://idp.example/api/auth/oauth/yandex/callbac%6B", backend},
      {"https://idp.example/api/auth/oauth/yandex/callbac%6b", backend},
      {"https://idp.example/%61pi/auth/oauth/%59andex/callback", std::nullopt},
      {"https://idp.example/%61pi/auth/oauth/%79andex/callback", backend},
      {"https://idp.example/api/auth/oauth/yandex/callback%2e", std::nullopt},
      {"https://idp.example/api/auth/oauth/yandex%2Fcallback", std::nullopt},
      {"https://idp.example/api/auth/oauth/yandex%2fcallback", std::nullopt},
      {"https://idp.example/api/auth/oauth/yandex/call%20back", std::nullopt},
      {"https://idp.example/api/auth/oauth/yandex/callback%", std::nullopt},
      {"https://idp.example/", std::nullopt},
  };
  for (const auto& c : cases) {
    // Every case must parse first, because the rewrite takes a parsed URL.
    auto parsed = url(c.url);
    ASSERT_TRUE(parsed) << c.url;
    auto target = backend_callback_for(*parsed, base);
    // Compares the whole href or its absence, so a missing rewrite and a wrong one both fail.
    EXPECT_EQ(target ? std::optional<std::string>(target->href()) : std::nullopt, c.target) << c.url;
  }
  EXPECT_FALSE(backend_callback_for(*url("https://idp.example/api/auth/oauth/yandex/callback"), std::nullopt));
}

}  // namespace
}  // namespace velmora::shell
