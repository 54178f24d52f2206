#pragma once
// The shell's own windows: "main" (hidden on the splash page, restored to its
// saved place, then shown) and "startup-error", their page-load handlers, the
// title-bar colours and the helpers around them.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "shell/backend_base_url.hpp"
#include "webview/app.hpp"

namespace velmora::shell {

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kStartupErrorWindowLabel = "startup-error";
inline constexpr std::string_view kPopoutLabelPrefix = "workspace-popout-";
inline constexpr std::string_view kWindowTitle = "Velmora AI — агент";

// Caption, text and border colours of the shell's title bars (0xRRGGBB).
inline constexpr unsigned kCaptionColor = 0xF9F9F6;
inline constexpr unsigned kCaptionTextColor = 0x102B5F;
inline constexpr unsigned kBorderColor = 0xD9D9D3;

// The text as a complete JSON string literal (quotes included) that can
// stand as an argument in a page script. Bytes that are not valid UTF-8 are
// first replaced by U+FFFD, so the literal is always valid JSON and valid
// script text.
std::string json_string_literal(std::string_view text);

// False for the workspace pop-outs (labels that begin with
// "workspace-popout-", byte for byte), true for every other window.
bool window_state_label_filter(std::string_view label);

// The "version" text of distribution.json in `resource_dir`; none when the
// file is missing, unreadable, not a regular file, over 16 KiB, not UTF-8, not one JSON document, or has no
// "version" member that is a JSON string.
std::optional<std::string> read_distribution_version(const std::filesystem::path& resource_dir);

// "null" or the JSON string literal of the installed version.
std::string splash_version_payload(const webview::App& app);

void on_splash_page_load(const std::string& version_payload, webview::Window& window,
                         const webview::PageLoadEvent& event);
void on_startup_error_page_load(const std::string& message_payload, webview::Window& window,
                                const webview::PageLoadEvent& event);

// Caption, caption text and border colours; results are ignored (frames that
// take no colours keep the system's).
void apply_title_bar_colors(const webview::Window& window);

void restore_and_show_main_window(const webview::Window& window);

// Window "main" made hidden on the splash before it may be shown, so that
// the engine starts its processes and paints the splash off screen while
// the program is still busy. The splash learns the installed version only
// when the window is shown: distribution.json may change until then.
struct PreparedMainWindow {
  SharedBackendBaseUrl baseUrl;
  // Main thread only; empty until the window is shown.
  std::shared_ptr<std::optional<std::string>> versionPayload;
  // Why the window could not be made; empty when it was.
  std::optional<std::string> error;
};

// Main thread, once per process. The window's handlers judge the backend's
// content by `base_url`; `on_first_paint` runs (main thread) once the
// splash has been painted and the window is to be shown, right before it is.
PreparedMainWindow prepare_main_window(const webview::App& app, SharedBackendBaseUrl base_url,
                                       std::function<void()> on_first_paint = {});
// Main thread. Hands the installed version to the splash, restores the
// window's saved place and shows it once painted (at once if it has been).
Result<void> show_main_window(const webview::App& app, const PreparedMainWindow& prepared);
// Both of the above at once.
Result<void> create_main_window(const webview::App& app, SharedBackendBaseUrl base_url,
                                std::function<void()> on_first_paint = {});
// Any thread.
Result<void> create_startup_error_window(const webview::App& app, std::string message);

}  // namespace velmora::shell
