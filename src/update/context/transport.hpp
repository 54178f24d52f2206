#pragma once
// What a trust record must say about its channel, its platform and how the
// backend reaches the update service before a context is opened with it.

#include "core/result.hpp"
#include "update/trust/trust.hpp"

namespace velmora::update {

// The base URL must parse (the parser's text otherwise). Then, each failing
// with "Invalid embedded updater trust/transport": the channel is 1 to 80
// bytes of lowercase ASCII letters, digits and '-', starting with a letter;
// the platform is this host's platform id; the URL has no user name and no
// password; its scheme is "https", or "http" when allowInsecure is set and
// the channel is not "production".
Result<void> check_trust_transport(const Trust& trust);

}  // namespace velmora::update
