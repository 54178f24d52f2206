#pragma once
// What window "main" carries for three behaviours of the backend's UI:
// blank new windows open as workspace pop-outs (which the authority grants
// no command), downloads are let through for the backend's content, and the
// OAuth provider's callback on a foreign origin is sent to the backend.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/url/url.hpp"
#include "shell/backend_base_url.hpp"
#include "webview/app.hpp"

namespace velmora::shell {

// The answer to a download: the backend's content (the page that started
// it has the origin of `base_url`, none while no backend is known) is
// allowed several automatic downloads; every other download keeps the
// engine's own handling, which saves it in the user's download folder.
webview::PermissionAnswer allow_backend_downloads(const std::optional<base::Url>& base_url,
                                                  const std::string& page_url);

// New-window handler of "main": "about:blank" (serialized) becomes the
// window "workspace-popout-<n>", n taken from `counter`, whose downloads are
// judged by `base_url`; anything else is left to the engine.
webview::NewWindowAnswer open_workspace_popout(const webview::App& app, const SharedBackendBaseUrl& base_url,
                                               std::atomic<std::uint64_t>& counter,
                                               const webview::NewWindowRequest& request);

// Navigation handler of "main", asked before any request leaves, for its
// top frame and the frames inside its page alike: false (cancel) for every
// navigation to an OAuth provider's callback on a foreign origin, so that
// no frame sends the one-time code there. When the navigation is "main"'s
// own, "main" is then sent to the backend's callback (rewritten against
// `base_url`) from a thread of its own. The engine does not name the
// navigating frame, so `shown` (the window's URL) decides: a page of the
// backend's origin on screen means one of its frames navigates, and the
// backend's page never sends "main" to a foreign callback itself; anything
// else (the provider's page, or a redirect of "main"'s load, which shows
// its own target) is "main"'s own.
bool redirect_oauth_navigation(const webview::App& app, const std::optional<base::Url>& base_url,
                               const std::string& url, const std::string& shown);

// Reached (in test builds) with the target when a frame of the backend's
// page was kept from a foreign callback and nothing else was done.
inline constexpr std::string_view kFrameCallbackCancelledPoint = "oauth.frame-callback-cancelled";

// Body of that thread.
void navigate_main_to_url(webview::App app, std::string url);

// The pop-out's title follows its document's title exactly.
void sync_popout_title(webview::Window& window, const std::string& title);

// A pop-out whose page closed it by script is destroyed after the event.
void destroy_closed_popout(webview::Window& window);

// Sets the new-window, navigation and download handlers of "main", with a
// pop-out counter of its own starting at 0; all read `base_url` at each
// event.
void add_main_window_handlers(const webview::App& app, SharedBackendBaseUrl base_url, webview::WindowHooks& hooks);

}  // namespace velmora::shell
