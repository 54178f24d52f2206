#pragma once
// Inside of the web-view layer: the toolkit objects behind App and Window.
// Included only by the layer's own sources.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <typeindex>

#include "webview/app.hpp"
#include "webview/placement.hpp"
#include "webview/window_state_file.hpp"

namespace velmora::webview {

struct Opener {
  WebKitWebView* view = nullptr;  // a reference is held
  explicit Opener(WebKitWebView* v) : view(v) { g_object_ref(view); }
  ~Opener() { g_object_unref(view); }
  Opener(const Opener&) = delete;
  Opener& operator=(const Opener&) = delete;
};

struct WindowCore : std::enable_shared_from_this<WindowCore> {
  std::weak_ptr<AppCore> app;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WindowHooks hooks;
  bool wants_visible = true;
  // First paint: whether the page has been painted and that paint reported,
  // whether the window is to be shown then, the off-screen toplevel that
  // holds the view until then.
  bool painted = false;
  bool paint_reported = false;
  bool show_on_paint = false;
  std::chrono::milliseconds paint_patience{0};
  GtkWidget* offscreen = nullptr;
  // Menus: the box that holds the menu bar above the view (made with the
  // first bar; the view's home from then on) and the bar.
  GtkWidget* content_box = nullptr;
  GtkWidget* menu_bar = nullptr;
  std::atomic<bool> destroyed{false};
  // Window-state persistence: whether this window is persisted, and its
  // last known geometry while not maximized.
  bool persisted = false;
  SavedWindowState live;
  // What the shown page keeps in the shell (main thread only): dropped when
  // the main frame commits another document and when the window goes away.
  std::map<std::type_index, std::shared_ptr<void>> page_state;
};

struct QueuedTask {
  std::function<void()> run;
  std::function<void()> abandon;  // when the loop ended before it ran
};

struct WindowStateStore {
  WindowStateSettings settings;
  std::map<std::string, SavedWindowState> saved;  // main thread only

  bool persists(std::string_view label) const;
  bool skips_initial_restore(std::string_view label) const;
};

struct AppCore : std::enable_shared_from_this<AppCore> {
  AppSettings settings;
  std::thread::id main_thread;
  WebKitWebContext* context = nullptr;

  std::mutex queue_mutex;
  std::deque<QueuedTask> queue;
  bool accepting = true;
  bool drain_scheduled = false;

  mutable std::mutex windows_mutex;
  std::map<std::string, std::shared_ptr<WindowCore>, std::less<>> windows;

  std::mutex state_mutex;
  std::map<std::type_index, std::shared_ptr<void>> managed;

  // Main thread only.
  std::function<void(App&, RunEvent&)> on_event;
  bool running = false;
  bool quitting = false;
  bool ended = false;
  int exit_code = 0;
  std::unique_ptr<WindowStateStore> window_state;
  std::map<std::string, SchemeHandler> schemes;

  ~AppCore();

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }
  // Always queues, also on the main thread.
  Result<void> enqueue(QueuedTask task);
  void drain();
  void emit(RunEvent& event);
  void quit(int code);
  Result<void> save_window_state();
};

inline constexpr const char* kLoopEnded = "the event loop has ended";
inline constexpr const char* kWindowGone = "the window has been destroyed";

// Runs an asynchronous toolkit operation on the main thread and waits for
// its completion. `start` runs on the main thread and must eventually call
// the completion it receives, on the main thread.
template <typename T>
Result<T> run_async_and_wait(const std::shared_ptr<AppCore>& app,
                             std::function<void(std::function<void(Result<T>)>)> start,
                             std::chrono::seconds timeout = std::chrono::seconds(60)) {
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    std::optional<Result<T>> result;
  };
  auto shared = std::make_shared<Shared>();
  auto complete = [shared](Result<T> r) {
    std::lock_guard lock(shared->m);
    if (!shared->result) shared->result.emplace(std::move(r));
    shared->cv.notify_all();
  };
  if (app->on_main_thread()) {
    start(complete);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      {
        std::lock_guard lock(shared->m);
        if (shared->result) return std::move(*shared->result);
      }
      if (std::chrono::steady_clock::now() > deadline) return fail("timed out waiting for the page");
      g_main_context_iteration(nullptr, TRUE);
    }
  }
  TRY(app->enqueue({[start, complete] { start(complete); }, [complete] { complete(fail(kLoopEnded)); }}));
  std::unique_lock lock(shared->m);
  if (!shared->cv.wait_for(lock, timeout, [&] { return shared->result.has_value(); }))
    return fail("timed out waiting for the page");
  return std::move(*shared->result);
}

template <typename T>
Result<T> flatten(Result<Result<T>> r) {
  if (!r) return fail(r.error());
  return std::move(*r);
}

// Runs `fn` on the main thread (at once when already there) and waits.
template <typename F>
auto on_main(const std::shared_ptr<AppCore>& app, F&& fn) {
  return App(app).post_and_wait(std::forward<F>(fn));
}

// Runs `fn` on the main thread with the live window, or fails.
template <typename F>
auto with_window(const std::shared_ptr<WindowCore>& core, F&& fn) -> decltype(fn(*core)) {
  using R = decltype(fn(*core));
  if (!core) return R(std::unexpected(std::string(kWindowGone)));
  auto app = core->app.lock();
  if (!app) return R(std::unexpected(std::string(kLoopEnded)));
  auto result = on_main(app, [&]() -> R {
    if (core->destroyed || !core->window) return R(std::unexpected(std::string(kWindowGone)));
    return fn(*core);
  });
  if (!result) return R(std::unexpected(result.error()));
  return std::move(*result);
}

WindowCore* window_of_view(WebKitWebView* view);
void restore_window_state(AppCore& app, WindowCore& window, unsigned flags);

}  // namespace velmora::webview
