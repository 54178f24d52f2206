#pragma once
// A native window holding exactly one web view, reached by its label. A
// Window is a cheap handle: copies name the same window, and every method
// may be called on any thread (work is carried to the main thread; getters
// wait for it). Once the window is destroyed every method fails cleanly.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "webview/types.hpp"

namespace velmora::webview {

struct WindowCore;
class Window;

enum class NativeHandleKind { X11, Wayland, Win32, Other };

// What the new-window handler answers.
struct NewWindowAnswer {
  enum class Kind {
    Allow,   // the engine's own handling (WebKitGTK opens nothing by itself)
    Deny,    // nothing opens
    Create,  // `window` becomes the page's opened window
  };
  Kind kind = Kind::Allow;
  std::shared_ptr<WindowCore> window;

  static NewWindowAnswer allow() { return {Kind::Allow, nullptr}; }
  static NewWindowAnswer deny() { return {Kind::Deny, nullptr}; }
  static NewWindowAnswer create(const Window& w);
};

// Hooks run on the main thread. Each is optional.
struct WindowHooks {
  std::function<void(Window&, const PageLoadEvent&)> page_load;
  // Return false to cancel a navigation about to start, before its request
  // (or a redirect's) leaves; the URL is the target. It is asked for the top
  // frame and for every frame inside the page alike, and the engine does not
  // say which frame navigates. What the window's url() gives meanwhile tells
  // a little: the top frame's page on screen (or its load under way), and
  // for a redirect of the top frame's load the redirect's own target; a
  // frame's navigation never changes it.
  std::function<bool(Window&, const std::string& url)> navigation;
  std::function<NewWindowAnswer(Window&, const NewWindowRequest&)> new_window;
  std::function<void(Window&, const std::string& title)> title_changed;
  // A window waiting in show_when_painted has been painted (or was asked to
  // show after its page had painted off screen); it is shown right after,
  // unless its paint patience ran out first and it is on screen already.
  std::function<void(Window&)> first_paint;
  // The page asked to close its own window (window.close()).
  std::function<void(Window&)> script_close;
  std::function<PermissionAnswer(Window&, const PermissionRequest&)> permission;
  // A download has started. Deny cancels it; Default and Allow leave it to
  // the engine, which saves it in the user's download folder (the engine
  // puts no limit on automatic downloads, so Allow asks for nothing more).
  std::function<PermissionAnswer(Window&, const DownloadRequest&)> download;
};

struct WindowSettings {
  std::string label{};
  WebviewUrl url = WebviewUrl::app("index.html");
  std::string title{};
  std::optional<Size> inner_size{};
  std::optional<Position> position{};
  bool resizable = true;
  bool visible = true;
  bool focused = true;
  bool decorated = true;
  // A hidden window's page is laid out and painted off screen from the
  // start, so that a later show_when_painted finds it painted and shows it
  // at once. Its first paint is reported only when it is asked to show.
  bool paint_off_screen = false;
  // How long show_when_painted keeps the window off screen for a painted
  // page: the engine may hold back the frames of a view it counts as hidden,
  // and a busy page may not paint for long. Past it the window is shown as
  // it is, and its paint is reported when it comes.
  std::chrono::milliseconds paint_patience{1500};
  // Set from a NewWindowRequest: the window's web view is the one the page
  // opened, and the engine loads the requested URL into it itself.
  std::shared_ptr<Opener> opener{};
  // Scripts run at the start of every document of the window's top frame,
  // before the page's own. A window opened by a page (opener set) runs its
  // opener's scripts, as the engine shares them; its own list must be empty.
  std::vector<std::string> initialization_scripts{};
  WindowHooks hooks{};
};

class Window {
 public:
  Window() = default;
  explicit Window(std::shared_ptr<WindowCore> core) : core_(std::move(core)) {}

  const std::string& label() const;
  bool is_destroyed() const;

  // Fire-and-forget script in the page's main world; the result is dropped.
  Result<void> eval(std::string script) const;
  // Runs the script and gives its completion value as JSON text ("null" for
  // undefined), or the page's exception text. Waits for the page; on the
  // main thread it keeps the event loop turning meanwhile.
  Result<std::string> evaluate(std::string script) const;

  Result<void> navigate(std::string url) const;
  Result<std::string> url() const;
  Result<void> set_title(std::string title) const;
  Result<std::string> title() const;
  Result<void> show() const;
  Result<void> hide() const;
  // Shows the window once its page has been painted, at once when it
  // already has been: until then the engine lays out and paints the page
  // off screen, so no empty frame is ever shown. A page that fails to load
  // is shown as it is.
  Result<void> show_when_painted() const;
  Result<bool> is_visible() const;
  // Brings a minimised window back, and gives the window the input focus.
  Result<void> unminimize() const;
  Result<void> set_focus() const;
  Result<bool> is_maximized() const;
  Result<Size> inner_size() const;
  Result<Position> outer_position() const;
  Result<void> set_inner_size(Size size) const;
  Result<void> set_position(Position position) const;
  // Posted to the event loop and carried out after the caller returns:
  // a close request (as if the user closed the frame; preventable) and a
  // destroy (not preventable).
  Result<void> close() const;
  Result<void> destroy() const;

  // Restores the saved state of this window with the given StateFlags.
  Result<void> restore_state(unsigned flags) const;
  Result<NativeHandleKind> native_handle_kind() const;
  // Caption, caption text and border colours (0xRRGGBB) of the native
  // frame. Only native Windows frames take them; X11 and Wayland frames are
  // drawn by the desktop's theme, so there it fails and changes nothing.
  Result<void> set_title_bar_colors(unsigned caption, unsigned text, unsigned border) const;
  // Writes a PNG of the visible page.
  Result<void> snapshot_png(const std::filesystem::path& file) const;

  const std::shared_ptr<WindowCore>& core() const { return core_; }

 private:
  std::shared_ptr<WindowCore> core_;
};

inline NewWindowAnswer NewWindowAnswer::create(const Window& w) { return {Kind::Create, w.core()}; }

}  // namespace velmora::webview
