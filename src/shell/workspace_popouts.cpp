/*
 * Gives window "main" three handlers and builds the workspace pop-outs they open.
 * add_main_window_handlers installs lambdas that hold the application weakly, share one pop-out
 * counter and read the backend base URL at each event. For a blank new-window request,
 * open_workspace_popout makes a pop-out window with title, script-close and download hooks.
 * redirect_oauth_navigation cancels navigations to a provider callback on a foreign origin and,
 * when the navigation is main's own, sends main to the backend's callback from a detached thread.
 * Downloads are allowed only for pages of the backend's origin.
 */
#include "shell/workspace_popouts.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "backend/diagnostic_line.hpp"
#include "platform/basics/test_hooks.hpp"
#include "shell/origins.hpp"
#include "shell/windows.hpp"

namespace velmora::shell {

namespace {

// A URL that fails to parse counts as not blank, so its request is left to the engine.
bool is_blank_request(const std::string& url) {
  auto parsed = base::parse_url(url);
  return parsed && parsed->href() == "about:blank";
}

std::function<webview::PermissionAnswer(webview::Window&, const webview::DownloadRequest&)> download_hook(
    SharedBackendBaseUrl base_url) {
  // base_url->get() is called at each download rather than once, so a backend address that is set
  // or changed later is used. A window with no URL is judged by an empty string, which
  // has_backend_origin receives like any other page URL.
  return [base_url = std::move(base_url)](webview::Window& window, const webview::DownloadRequest&) {
    auto page = window.url();
    return allow_backend_downloads(base_url->get(), page ? *page : std::string());
  };
}

}  // namespace

webview::PermissionAnswer allow_backend_downloads(const std::optional<base::Url>& base_url,
                                                  const std::string& page_url) {
  return has_backend_origin(page_url, base_url) ? webview::PermissionAnswer::Allow : webview::PermissionAnswer::Default;
}

webview::NewWindowAnswer open_workspace_popout(const webview::App& app, const SharedBackendBaseUrl& base_url,
                                               std::atomic<std::uint64_t>& counter,
                                               const webview::NewWindowRequest& request) {
  if (!is_blank_request(request.url)) return webview::NewWindowAnswer::allow();
  // fetch_add returns the value before the increment, so the first pop-out is "workspace-popout-0"
  // and the next is "workspace-popout-1".
  const std::uint64_t n = counter.fetch_add(1);
  webview::WindowSettings settings;
  settings.label = std::string(kPopoutLabelPrefix) + std::to_string(n);
  settings.url = webview::WebviewUrl::external(request.url);
  // The engine makes the opener's web view the parent of the new one and
  // applies the position and size that the page asked for.
  settings.opener = request.opener;
  settings.hooks.title_changed = sync_popout_title;
  settings.hooks.script_close = destroy_closed_popout;
  settings.hooks.download = download_hook(base_url);
  auto window = app.create_window(std::move(settings));
  // If the window cannot be made, the error is printed and the page gets no window at all.
  if (!window) {
    backend::print_diagnostic_line("#3323: cannot open workspace window: " + window.error());
    return webview::NewWindowAnswer::deny();
  }
  apply_title_bar_colors(*window);
  return webview::NewWindowAnswer::create(*window);
}

bool redirect_oauth_navigation(const webview::App& app, const std::optional<base::Url>& base_url,
                               const std::string& url, const std::string& shown) {
  auto parsed = base::parse_url(url);
  // A URL that does not parse, or that has no backend callback, goes ahead unchanged.
  if (!parsed) return true;
  auto target = backend_callback_for(*parsed, base_url);
  if (!target) return true;
  // A backend page on screen means one of its frames is navigating, so the navigation is only
  // cancelled.
  if (has_backend_origin(shown, base_url)) {
    VELMORA_HOOK(kFrameCallbackCancelledPoint, url);
    return false;
  }
  try {
    // The handler returns false at once and does not wait for main's navigation. A thread that
    // cannot be started ends the process rather than letting the callback through.
    std::thread(navigate_main_to_url, app, target->href()).detach();
  } catch (const std::exception&) {
    std::fprintf(stderr, "failed to spawn thread\n");
    std::abort();
  }
  return false;
}

// Takes its arguments by value because it runs on a detached thread after the handler has
// returned. If "main" no longer exists, nothing happens.
void navigate_main_to_url(webview::App app, std::string url) {
  auto main = app.get_window(kMainWindowLabel);
  if (!main) return;
  (void)main->navigate(std::move(url));
}

void sync_popout_title(webview::Window& window, const std::string& title) { (void)window.set_title(title); }

void destroy_closed_popout(webview::Window& window) { (void)window.destroy(); }

void add_main_window_handlers(const webview::App& app, SharedBackendBaseUrl base_url, webview::WindowHooks& hooks) {
  // Held by a shared_ptr so that every copy of the new-window lambda increments the same counter.
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  // The hooks live in the window, which the application owns: they hold
  // the application weakly.
  std::weak_ptr<webview::AppCore> weak = app.core();
  hooks.new_window = [weak, base_url, counter](webview::Window&, const webview::NewWindowRequest& request) {
    auto core = weak.lock();
    // Once the application is gone, new windows are denied but navigations still proceed (true).
    if (!core) return webview::NewWindowAnswer::deny();
    return open_workspace_popout(webview::App(core), base_url, *counter, request);
  };
  hooks.navigation = [weak, base_url](webview::Window& window, const std::string& url) {
    auto core = weak.lock();
    if (!core) return true;
    auto shown = window.url();
    return redirect_oauth_navigation(webview::App(core), base_url->get(), url, shown ? *shown : std::string());
  };
  // base_url is moved only here, after the two lambdas above have copied it. Moving it earlier
  // would leave them holding an empty pointer.
  hooks.download = download_hook(std::move(base_url));
}

}  // namespace velmora::shell
