/*
 * Validates a trust record before it is used. The base URL is parsed first; then the channel name,
 * the platform id, the absence of credentials and the scheme are tested together, and any failure
 * is reported with one message.
 */
#include "update/context/transport.hpp"

#include <string_view>

#include "base/url/url.hpp"
#include "platform/basics/host.hpp"

namespace velmora::update {
namespace {

bool is_lower_letter(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_valid_channel(std::string_view channel) {
  // Example: "beta-2" passes. "2beta", "Beta" and "" fail, and so does a name starting with '-',
  // since that is not a letter.
  if (channel.empty() || channel.size() > 80 || !is_lower_letter(channel.front())) return false;
  for (char c : channel) {
    if (!is_lower_letter(c) && !is_digit(c) && c != '-') return false;
  }
  return true;
}

bool is_allowed_scheme(const Trust& trust, const base::Url& url) {
  if (url.scheme == "https") return true;
  // Plain http only for test and development channels that ask for it.
  return url.scheme == "http" && trust.allowInsecure && trust.channel != "production";
}

}  // namespace

Result<void> check_trust_transport(const Trust& trust) {
  const base::Url url = TRY(base::parse_url(trust.baseUrl));
  if (!is_valid_channel(trust.channel) || trust.platform != platform::kPlatformId || !url.username.empty() ||
      !url.password.empty() || !is_allowed_scheme(trust, url))
    return fail("Invalid embedded updater trust/transport");
  return ok();
}

}  // namespace velmora::update
