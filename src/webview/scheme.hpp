#pragma once
// The application's URI schemes on the engine: requests in, responses out.

#include <string>
#include <string_view>

#include "webview/app.hpp"

namespace velmora::webview {

struct AppCore;

// Registers `scheme` (already in app.schemes) with the engine. Main thread.
void register_uri_scheme(AppCore& app, const std::string& scheme);

// The asset key of a local page URL: its path, percent-decoded, with the
// leading "/" ("velmora://localhost/splash.html?x" -> "/splash.html").
std::string local_asset_key(std::string_view url);

// The media type served for an asset key, by its extension.
std::string content_type_for(std::string_view key);

SchemeResponse text_response(unsigned status, std::string_view text);

}  // namespace velmora::webview
