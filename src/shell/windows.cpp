/*
 * Builds the main window and the startup error window, both carrying the page bridge script.
 * Startup runs in two steps. prepare_main_window creates the hidden main window on the splash page
 * and shares an empty version slot with its page-load hook. show_main_window then fills that slot
 * from distribution.json, evals the version into the splash, and posts restoring and showing to
 * the app, waiting for it. A creation error is kept in PreparedMainWindow and surfaces only when
 * showing.
 */
#include "shell/windows.hpp"

#include "backend/diagnostic_line.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/text/utf8.hpp"
#include "platform/files/whole_file.hpp"
#include "shell/page_bridge_script.hpp"
#include "shell/workspace_popouts.hpp"
#include "update_state/files/layout.hpp"

namespace velmora::shell {

namespace {

// distribution.json names the release in a few members; a larger file is
// not one.
constexpr std::size_t kDistributionFileLimit = 16 * 1024;

// The main window is created invisible and paints off screen, so the splash can render before
// show_when_painted reveals it. on_first_paint, when given, runs on the window's first paint.
webview::WindowSettings main_window_settings(const webview::App& app, SharedBackendBaseUrl base_url,
                                             std::shared_ptr<const std::optional<std::string>> version_payload,
                                             std::function<void()> on_first_paint) {
  webview::WindowSettings settings;
  settings.label = std::string(kMainWindowLabel);
  settings.url = webview::WebviewUrl::app("splash.html");
  settings.title = std::string(kWindowTitle);
  settings.inner_size = webview::Size{1000, 720};
  settings.resizable = true;
  settings.visible = false;
  settings.paint_off_screen = true;
  settings.initialization_scripts = {page_bridge_script()};
  // Pop-outs, the OAuth callback redirect and downloads.
  add_main_window_handlers(app, std::move(base_url), settings.hooks);
  // A load that finishes before the window is shown is told the version
  // when it is shown.
  settings.hooks.page_load = [payload = std::move(version_payload)](webview::Window& window,
                                                                    const webview::PageLoadEvent& event) {
    // The slot stays empty until show_main_window fills it, so loads finishing before then do
    // nothing here.
    if (*payload) on_splash_page_load(**payload, window, event);
  };
  if (on_first_paint) settings.hooks.first_paint = [paint = std::move(on_first_paint)](webview::Window&) { paint(); };
  return settings;
}

webview::WindowSettings startup_error_window_settings(std::string message_payload) {
  webview::WindowSettings settings;
  settings.label = std::string(kStartupErrorWindowLabel);
  settings.url = webview::WebviewUrl::app("startup-error.html");
  settings.title = std::string(kWindowTitle);
  settings.inner_size = webview::Size{760, 480};
  settings.resizable = true;
  settings.initialization_scripts = {page_bridge_script()};
  // The payload is already a JSON string literal and is handed to showStartupError on each
  // finished load.
  settings.hooks.page_load = [payload = std::move(message_payload)](webview::Window& window,
                                                                    const webview::PageLoadEvent& event) {
    on_startup_error_page_load(payload, window, event);
  };
  return settings;
}

// Optional: a page without the hook (the backend's) is no error.
std::string show_version_script(const std::string& version_payload) {
  return "window.showSplashVersion?.(" + version_payload + ");";
}

}  // namespace

// Produces a quoted JSON string that can be spliced into scripts as an argument, with the text
// passed through utf8_lossy first. The 128-byte reserve only saves reallocations for short texts.
std::string json_string_literal(std::string_view text) {
  std::string out;
  out.reserve(128);
  base::append_json_string(out, base::utf8_lossy(text));
  return out;
}

// Accepts every label except those beginning with kPopoutLabelPrefix, so pop-out windows are
// filtered out.
bool window_state_label_filter(std::string_view label) { return !label.starts_with(kPopoutLabelPrefix); }

std::optional<std::string> read_distribution_version(const std::filesystem::path& resource_dir) {
  // Every failure gives nullopt rather than an error: a missing file, one over 16 KiB, invalid
  // UTF-8, bad JSON, or a version that is absent or not a string.
  auto text = platform::read_small_file(update_state::layout::distribution_path(resource_dir), kDistributionFileLimit);
  if (!text || !base::is_valid_utf8(*text)) return std::nullopt;
  auto document = base::parse_json(*text);
  if (!document) return std::nullopt;
  const base::JsonValue* version = document->find("version");
  if (!version || !version->is_string()) return std::nullopt;
  return version->as_string();
}

std::string splash_version_payload(const webview::App& app) {
  auto dir = app.resource_dir();
  // The result is a JSON fragment for the splash script: either a quoted version, or the literal
  // null when the resource folder or version is unavailable.
  if (!dir) return "null";
  auto version = read_distribution_version(*dir);
  return version ? json_string_literal(*version) : "null";
}

void on_splash_page_load(const std::string& version_payload, webview::Window& window,
                         const webview::PageLoadEvent& event) {
  // Only a finished load runs the script, and a load that has only started is ignored.
  if (event.kind != webview::PageLoadEvent::Kind::Finished) return;
  (void)window.eval(show_version_script(version_payload));
}

void on_startup_error_page_load(const std::string& message_payload, webview::Window& window,
                                const webview::PageLoadEvent& event) {
  if (event.kind != webview::PageLoadEvent::Kind::Finished) return;
  (void)window.eval("window.showStartupError(" + message_payload + ");");
}

void apply_title_bar_colors(const webview::Window& window) {
  // Frames that take no caption colours (X11, Wayland) keep the system's.
  (void)window.set_title_bar_colors(kCaptionColor, kCaptionTextColor, kBorderColor);
}

void restore_and_show_main_window(const webview::Window& window) {
  // Failures are only logged, so a window whose state cannot be restored is still shown.
  if (auto restored = window.restore_state(webview::StateFlags::All); !restored)
    backend::print_diagnostic_line("#1223: window state was not restored: " + restored.error());
  // Shown once the splash has been painted: never as an empty frame.
  if (auto shown = window.show_when_painted(); !shown)
    backend::print_diagnostic_line("#1223: window was not shown: " + shown.error());
}

PreparedMainWindow prepare_main_window(const webview::App& app, SharedBackendBaseUrl base_url,
                                       std::function<void()> on_first_paint) {
  // The version slot starts empty and is shared with the window's page-load hook, and
  // show_main_window writes it later.
  PreparedMainWindow prepared{base_url, std::make_shared<std::optional<std::string>>(), std::nullopt};
  auto window = app.create_window(
      main_window_settings(app, std::move(base_url), prepared.versionPayload, std::move(on_first_paint)));
  if (!window) {
    prepared.error = "Cannot create the desktop window: " + window.error();
    return prepared;
  }
  apply_title_bar_colors(*window);
  return prepared;
}

Result<void> show_main_window(const webview::App& app, const PreparedMainWindow& prepared) {
  // A creation error recorded during preparation becomes the failure here.
  if (prepared.error) return fail(*prepared.error);
  auto window = app.get_window(kMainWindowLabel);
  // The window may have been destroyed between preparing and showing.
  if (!window || window->is_destroyed()) return fail("Cannot create the desktop window: the window is gone");
  *prepared.versionPayload = splash_version_payload(app);
  // A splash that has loaded already learns it now; one still loading
  // learns it from its page-load handler.
  (void)window->eval(show_version_script(**prepared.versionPayload));
  // The posted task holds a copy of the handle, and post_and_wait blocks until restore and show
  // have run.
  webview::Window handle = *window;
  auto placed = app.post_and_wait([handle] { restore_and_show_main_window(handle); });
  if (!placed) return fail("Cannot restore and show the desktop window: " + placed.error());
  return ok();
}

Result<void> create_main_window(const webview::App& app, SharedBackendBaseUrl base_url,
                                std::function<void()> on_first_paint) {
  // The one-step path: prepares the window, then shows it at once.
  return show_main_window(app, prepare_main_window(app, std::move(base_url), std::move(on_first_paint)));
}

Result<void> create_startup_error_window(const webview::App& app, std::string message) {
  // The message is encoded as a JSON literal once, before the window is created.
  auto window = app.create_window(startup_error_window_settings(json_string_literal(message)));
  if (!window) return fail("Cannot create the startup error window: " + window.error());
  apply_title_bar_colors(*window);
  return ok();
}

}  // namespace velmora::shell
