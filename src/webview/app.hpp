#pragma once
// The web-view application: the toolkit's main loop on the thread that
// created it, windows by unique label, managed state, run events, the URI
// schemes that serve the application's own pages, and the window-state
// persistence. An App is a shared handle: copies may be used on any thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "webview/types.hpp"
#include "webview/window.hpp"
#include "webview/window_state.hpp"

namespace velmora::webview {

struct AppCore;

// The scheme of the application's own pages: "velmora://localhost/<key>".
inline constexpr std::string_view kLocalScheme = "velmora";
inline constexpr std::string_view kLocalOrigin = "velmora://localhost";

struct Icon {
  std::span<const std::uint8_t> rgba;  // rows top to bottom, R G B A
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct AppSettings {
  std::string name;
  std::string identifier;
  // The application's own pages by key ("/splash.html"); nullopt when the key
  // is not in the table, an error when the stored bytes cannot be decoded.
  std::function<Result<std::optional<std::vector<std::uint8_t>>>(std::string_view key)> assets;
  std::optional<Icon> default_window_icon;
  // Folder of the application's resources; by default the folder of the
  // running executable.
  std::optional<std::filesystem::path> resource_dir;
  // Keep no cookies, storage or caches on disk (tests).
  bool ephemeral = false;
};

class RunEvent {
 public:
  enum class Kind { ExitRequested, Exit, WindowCloseRequested, WindowDestroyed };

  RunEvent(Kind kind, std::optional<int> code, std::string label)
      : kind_(kind), code_(code), label_(std::move(label)) {}

  Kind kind() const { return kind_; }
  // ExitRequested: the code the application asked for; none when the last
  // window went away.
  std::optional<int> exit_code() const { return code_; }
  // Window events: the window's label.
  const std::string& label() const { return label_; }
  // ExitRequested and WindowCloseRequested: keep the loop running / the
  // window open.
  void prevent() { prevented_ = true; }
  bool prevented() const { return prevented_; }

 private:
  Kind kind_;
  std::optional<int> code_;
  std::string label_;
  bool prevented_ = false;
};

// Answers a scheme request once, from any thread.
class SchemeResponder {
 public:
  struct Pending;
  explicit SchemeResponder(std::shared_ptr<Pending> pending) : pending_(std::move(pending)) {}
  void respond(SchemeResponse response) const;

 private:
  std::shared_ptr<Pending> pending_;
};

using SchemeHandler = std::function<void(const SchemeRequest&, SchemeResponder)>;

class App {
 public:
  // Initialises the toolkit on the calling thread, which becomes the main
  // thread. Fails when no display can be opened.
  static Result<App> create(AppSettings settings);

  App() = default;
  explicit App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

  bool is_main_thread() const;

  // Runs `task` on the main thread: at once when called there, else queued
  // for the event loop. Fails once the event loop has ended (the task is then
  // dropped without running).
  Result<void> post(std::function<void()> task) const;

  // As post, and waits until the task has run; gives its result.
  template <typename F>
  auto post_and_wait(F&& task) const {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      return post_and_wait_erased(std::function<void()>(std::forward<F>(task)));
    } else {
      std::optional<R> out;
      auto fn = std::forward<F>(task);
      Result<void> done = post_and_wait_erased([&] { out.emplace(fn()); });
      if (!done) return Result<R>(std::unexpected(done.error()));
      return Result<R>(std::move(*out));
    }
  }

  // An additional URI scheme (for example the command bridge). Register
  // before the first window is created. Its handler runs on the main thread.
  Result<void> register_scheme(std::string scheme, SchemeHandler handler) const;

  // Window-state persistence, set once; windows already open are taken in
  // as they would have been at their creation.
  Result<void> use_window_state(WindowStateSettings settings) const;
  // Writes the state of every open persisted window now.
  Result<void> save_window_state() const;

  Result<Window> create_window(WindowSettings settings) const;
  std::optional<Window> get_window(std::string_view label) const;
  // A snapshot taken at the call.
  std::map<std::string, Window> windows() const;

  Result<std::filesystem::path> resource_dir() const;

  // Runs the event loop on the main thread. `setup` runs once the loop
  // turns; `on_event` receives every run event. Returns the exit code.
  int run(std::function<void(App&)> setup, std::function<void(App&, RunEvent&)> on_event) const;

  // Asks the loop to exit with `code` (an ExitRequested event that may be
  // prevented). Fails once the event loop has ended.
  Result<void> request_exit(int code) const;
  // request_exit; when the loop can no longer take it, ends the process
  // with `code` on the calling thread.
  void exit(int code) const;

  template <typename T>
  bool manage(std::shared_ptr<T> value) const {
    return manage_erased(std::type_index(typeid(T)), std::move(value));
  }
  template <typename T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_erased(std::type_index(typeid(T))));
  }

  const std::shared_ptr<AppCore>& core() const { return core_; }

 private:
  Result<void> post_and_wait_erased(std::function<void()> task) const;
  bool manage_erased(std::type_index type, std::shared_ptr<void> value) const;
  std::shared_ptr<void> state_erased(std::type_index type) const;

  std::shared_ptr<AppCore> core_;
};

}  // namespace velmora::webview
