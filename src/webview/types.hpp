#pragma once
// Plain values that cross the web-view layer: geometry, page events, the
// requests a page makes of the shell, and what the local-page scheme serves.
// Nothing here names a toolkit type.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::webview {

// Logical pixels (the toolkit's unscaled units).
struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

struct Position {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

// What a window shows first: a page of the application's own asset table
// (served below the local page origin) or any other URL as given.
struct WebviewUrl {
  enum class Kind { App, External };
  Kind kind = Kind::App;
  std::string value;  // asset path ("splash.html") or the full URL

  static WebviewUrl app(std::string path) { return {Kind::App, std::move(path)}; }
  static WebviewUrl external(std::string url) { return {Kind::External, std::move(url)}; }
};

struct PageLoadEvent {
  enum class Kind { Started, Finished };
  Kind kind = Kind::Started;
  std::string url;
};

// The engine-side page that asked for a new window. Only the layer looks
// inside; a handler passes it on to the settings of the window it creates so
// that the new web view becomes the page's opened window.
struct Opener;

struct NewWindowRequest {
  std::string url;
  std::shared_ptr<Opener> opener;
};

enum class PermissionKind {
  Notifications,
  Geolocation,
  UserMedia,
  Clipboard,
  DeviceInfo,
  MediaKeySystem,
  PointerLock,
  WebsiteDataAccess,
  Other,
};

struct PermissionRequest {
  PermissionKind kind = PermissionKind::Other;
  std::string url;  // the page that asks
};

enum class PermissionAnswer {
  Default,  // the engine decides as it would without a handler
  Allow,
  Deny,
};

struct DownloadRequest {
  std::string url;
};

// A request to one of the application's URI schemes (the local pages, and
// later the command bridge). `window_label` is the label of the window whose
// web view made the request, empty when the engine gives no view. Headers
// are as the engine sends them, including the Origin it sets itself.
struct SchemeRequest {
  std::string url;
  std::string method;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;
  std::string window_label;

  // The first header of that name (ASCII case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
};

struct SchemeResponse {
  unsigned status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;
};

}  // namespace velmora::webview
