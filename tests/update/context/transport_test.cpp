/*
 * Checks which trust settings check_trust_transport accepts. Each case starts from the fixture's
 * valid trust, overrides channel, platform, base URL and allowInsecure, and compares the error
 * text, where an empty text means accepted. In the rows, https passes with or without
 * allowInsecure, while plain http passes only with allowInsecure and off the production channel.
 * URLs with a user name or password are refused, as are schemes other than http and https.
 * Channels must be 1 to 80 lower-case ASCII letters, digits and '-', starting with a letter, and
 * the platform must equal the host's id. A URL that fails to parse returns the parser's own
 * message ahead of these rules.
 */
#include "update/context/transport.hpp"

#include <gtest/gtest.h>

#include "base/url/url.hpp"
#include "context_fixture.hpp"
#include "fixtures/error_text.hpp"

namespace velmora::update {
namespace {

using velmora::testing::error_text;

// Every refusal in the table carries this one text, so a row shows only that some rule refused,
// not which one.
constexpr const char* kRefused = "Invalid embedded updater trust/transport";

TEST(TrustTransport, ChannelPlatformUrlAndSchemeRules) {
  struct Case {
    std::string name;
    std::string channel;
    std::string platform;
    std::string base_url;
    bool allow_insecure;
    std::string error;  // empty: accepted
  };
  // The host's platform id is taken at run time, so the table holds on whichever host runs it.
  const std::string host(platform::kPlatformId);
  const std::string https = "https://updates.example/desktop/";
  const std::string http = "http://127.0.0.1:47113/updates/";
  // The "platform of another host" row picks linux-x64 unless the host is linux-x64, so that value
  // always differs from host; the 80-character channel is "a" plus 79 dashes.
  const Case cases[] = {
      {"https on production", "production", host, https, false, ""},
      {"https with allowInsecure", "production", host, https, true, ""},
      {"http off production with allowInsecure", "test", host, http, true, ""},
      {"http without allowInsecure", "test", host, http, false, kRefused},
      {"http on production even with allowInsecure", "production", host, http, true, kRefused},
      {"user name", "test", host, "https://updater@updates.example/", false, kRefused},
      {"password only", "test", host, "https://:secret@updates.example/", false, kRefused},
      {"user name and password", "test", host, "https://u:p@updates.example/", false, kRefused},
      {"http with credentials", "test", host, "http://u:p@127.0.0.1/", true, kRefused},
      {"another scheme", "test", host, "ftp://updates.example/", true, kRefused},
      {"file scheme", "test", host, "file:///srv/updates", true, kRefused},
      {"upper-case scheme is still https", "test", host, "HTTPS://updates.example/", false, ""},
      {"channel of one letter", "a", host, https, false, ""},
      {"channel of 80 characters", "a" + std::string(79, '-'), host, https, false, ""},
      {"channel with digits and '-'", "beta-2", host, https, false, ""},
      {"empty channel", "", host, https, false, kRefused},
      {"channel of 81 characters", std::string(81, 'a'), host, https, false, kRefused},
      {"channel starting with a digit", "2beta", host, https, false, kRefused},
      {"channel starting with '-'", "-beta", host, https, false, kRefused},
      {"channel with an upper-case letter", "Beta", host, https, false, kRefused},
      {"channel with '_'", "be_ta", host, https, false, kRefused},
      {"channel with a non-ASCII letter", "b\xc3\xa9ta", host, https, false, kRefused},
      {"platform of another host", "test", host == "linux-x64" ? "windows-x64" : "linux-x64", https, false, kRefused},
      {"empty platform", "test", "", https, false, kRefused},
      {"platform with a trailing space", "test", host + " ", https, false, kRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh valid trust per case means only the four overridden fields can make a row fail.
    Trust trust = testing::valid_trust();
    trust.channel = c.channel;
    trust.platform = c.platform;
    trust.baseUrl = c.base_url;
    trust.allowInsecure = c.allow_insecure;
    EXPECT_EQ(error_text(check_trust_transport(trust)), c.error);
  }
}

TEST(TrustTransport, AnUnparsableUrlGivesTheParserTextBeforeOtherRules) {
  // Each URL is first confirmed unparsable by base::parse_url itself; 99999 is outside the 0 to
  // 65535 port range.
  for (const std::string url : {"not a url", "https://", "https://updates.example:99999/", ""}) {
    SCOPED_TRACE(url);
    const auto parsed = base::parse_url(url);
    ASSERT_FALSE(parsed);
    Trust trust = testing::valid_trust();
    trust.baseUrl = url;
    trust.channel = "";  // also broken, but checked after the URL
    // The expected text is the parser's message rather than kRefused, so the test follows
    // base::parse_url's wording.
    EXPECT_EQ(error_text(check_trust_transport(trust)), parsed.error());
  }
}

}  // namespace
}  // namespace velmora::update
