/*
 * AppCore is the shared state behind every App handle: the task queue, windows, schemes, managed
 * values and the event callback. Work from other threads reaches the main thread through enqueue,
 * which schedules one idle drain per batch, and post_and_wait_erased adds a blocking wait used by
 * scheme, window and window-state calls. When the loop ends, run closes the queue, abandons what
 * is left so waiting threads wake, emits Exit, saves window state and destroys the remaining
 * windows.
 */
#include "webview/app.hpp"

#include <cstdlib>

#include "platform/files/whole_file.hpp"
#include "webview/pixbufs.hpp"
#include "webview/scheme.hpp"
#include "webview/toolkit_objects.hpp"
#include "webview/window_impl.hpp"

namespace velmora::webview {

AppCore::~AppCore() {
  if (context) g_object_unref(context);
}

// Fails once run has stopped accepting; only the call that finds no drain pending adds an idle
// source, so a burst of posts is run by a single drain.
Result<void> AppCore::enqueue(QueuedTask task) {
  bool schedule = false;
  {
    std::lock_guard lock(queue_mutex);
    if (!accepting) return fail(kLoopEnded);
    queue.push_back(std::move(task));
    if (!drain_scheduled) {
      drain_scheduled = true;
      schedule = true;
    }
  }
  if (schedule) {
    // The idle source keeps the core alive until it has drained the queue.
    auto* keep = new std::shared_ptr<AppCore>(shared_from_this());
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::shared_ptr<AppCore>*>(data))->drain();
          return G_SOURCE_REMOVE;
        },
        keep, [](gpointer data) { delete static_cast<std::shared_ptr<AppCore>*>(data); });
  }
  return ok();
}

// Tasks run without the lock, so one may post again; because drain_scheduled is cleared first,
// such a post schedules a fresh drain instead of joining this batch.
void AppCore::drain() {
  std::deque<QueuedTask> batch;
  {
    std::lock_guard lock(queue_mutex);
    batch.swap(queue);
    drain_scheduled = false;
  }
  for (auto& task : batch) task.run();
}

void AppCore::emit(RunEvent& event) {
  if (!on_event) return;
  App app(shared_from_this());
  on_event(app, event);
}

void AppCore::quit(int code) {
  // Only the first call quits the loop, so its code is the one run returns.
  if (quitting) return;
  quitting = true;
  exit_code = code;
  gtk_main_quit();
}

namespace {

// The core is captured weakly because this handler is stored in the core's own scheme table. 404
// when the core is gone, there is no asset table or the key is absent; 500 with the table's error
// text when the bytes cannot be had.
void serve_local_page(std::weak_ptr<AppCore> weak, const SchemeRequest& request, SchemeResponder responder) {
  auto app = weak.lock();
  if (!app || !app->settings.assets) {
    responder.respond(text_response(404, "Not Found"));
    return;
  }
  std::string key = local_asset_key(request.url);
  auto bytes = app->settings.assets(key);
  if (!bytes) {
    responder.respond(text_response(500, bytes.error()));
    return;
  }
  if (!*bytes) {
    responder.respond(text_response(404, "Not Found"));
    return;
  }
  SchemeResponse response;
  response.status = 200;
  response.content_type = content_type_for(key);
  response.body = std::move(**bytes);
  responder.respond(std::move(response));
}

// A view without a window, or a window without a download hook, lets the download go ahead; only a
// Deny answer cancels it. No request gives an empty URI.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  WebKitWebView* view = webkit_download_get_web_view(download);
  WindowCore* core = view ? window_of_view(view) : nullptr;
  if (!core || !core->hooks.download) return;
  WebKitURIRequest* request = webkit_download_get_request(download);
  DownloadRequest req{request ? webkit_uri_request_get_uri(request) : ""};
  Window window(core->shared_from_this());
  if (core->hooks.download(window, req) == PermissionAnswer::Deny) webkit_download_cancel(download);
}

}  // namespace

Result<App> App::create(AppSettings settings) {
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open a display for the toolkit");
  auto core = std::make_shared<AppCore>();
  // on_main_thread compares against this id.
  core->main_thread = std::this_thread::get_id();
  // Process-wide names, set by the first application of the process.
  static std::once_flag names_set;
  // call_once keeps a later application from renaming the process; empty strings leave the
  // toolkit's defaults.
  std::call_once(names_set, [&] {
    if (!settings.identifier.empty()) g_set_prgname(settings.identifier.c_str());
    if (!settings.name.empty()) g_set_application_name(settings.name.c_str());
  });
  core->context = settings.ephemeral ? webkit_web_context_new_ephemeral() : webkit_web_context_new();
  webkit_web_context_set_cache_model(core->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  g_signal_connect(core->context, "download-started", G_CALLBACK(on_download_started), nullptr);
  if (settings.default_window_icon) {
    const Icon& icon = *settings.default_window_icon;
    // An icon whose buffer is not exactly width x height x 4 bytes is skipped silently, e.g. 16 x
    // 16 needs 1024 bytes.
    if (icon.width > 0 && icon.height > 0 && icon.rgba.size() == std::size_t(icon.width) * icon.height * 4) {
      GdkPixbuf* pixbuf = pixbuf_from_rgba(icon.rgba, icon.width, icon.height);
      gtk_window_set_default_icon(pixbuf);
      g_object_unref(pixbuf);
    }
  }
  core->settings = std::move(settings);
  App app(core);
  std::weak_ptr<AppCore> weak = core;
  // Runs inline since this is the main thread; a failed registration makes create fail.
  TRY(app.register_scheme(std::string(kLocalScheme), [weak](const SchemeRequest& request, SchemeResponder responder) {
    serve_local_page(weak, request, std::move(responder));
  }));
  return app;
}

bool App::is_main_thread() const { return core_->on_main_thread(); }

Result<void> App::post(std::function<void()> task) const {
  return core_->enqueue({std::move(task), [] {}});
}

Result<void> App::post_and_wait_erased(std::function<void()> task) const {
  // Inline on the main thread, since queuing and waiting would block the very loop that must drain
  // the task.
  if (core_->on_main_thread()) {
    if (core_->ended) return fail(kLoopEnded);
    task();
    return ok();
  }
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    bool abandoned = false;
  };
  auto shared = std::make_shared<Shared>();
  auto finish = [shared](bool abandoned) {
    std::lock_guard lock(shared->m);
    shared->done = true;
    shared->abandoned = abandoned;
    shared->cv.notify_all();
  };
  // Capturing task by reference holds because this frame waits for finish; the abandon action
  // wakes the wait with abandoned set when run drops the queue.
  TRY(core_->enqueue({[&task, finish] {
                        task();
                        finish(false);
                      },
                      [finish] { finish(true); }}));
  std::unique_lock lock(shared->m);
  shared->cv.wait(lock, [&] { return shared->done; });
  if (shared->abandoned) return fail(kLoopEnded);
  return ok();
}

Result<void> App::register_scheme(std::string scheme, SchemeHandler handler) const {
  // flatten merges a failure to reach the main thread with the registration's own result; a
  // duplicate scheme leaves the first handler.
  return flatten(post_and_wait([&]() -> Result<void> {
    if (core_->schemes.contains(scheme)) return fail("the URI scheme \"" + scheme + "\" is already registered");
    core_->schemes.emplace(scheme, std::move(handler));
    register_uri_scheme(*core_, scheme);
    return ok();
  }));
}

namespace {

// A saved state is a few hundred bytes.
constexpr std::size_t kWindowStateFileLimit = 64 * 1024;

}  // namespace

Result<void> App::use_window_state(WindowStateSettings settings) const {
  return flatten(post_and_wait([&]() -> Result<void> {
    // A second configuration fails and keeps the first store.
    if (core_->window_state) return fail("window-state persistence is already configured");
    auto store = std::make_unique<WindowStateStore>();
    store->settings = std::move(settings);
    // A file that is missing, not a regular file or far longer than any
    // saved state counts as no saved state.
    if (auto text = platform::read_small_file(store->settings.file, kWindowStateFileLimit)) {
      // A file that does not decode also leaves saved empty.
      if (auto states = decode_window_states(*text)) store->saved = std::move(*states);
    }
    core_->window_state = std::move(store);
    // Windows made before it (a window prepared while the program still
    // checked its installation) are taken in as if made after it.
    std::map<std::string, std::shared_ptr<WindowCore>, std::less<>> open;
    {
      std::lock_guard lock(core_->windows_mutex);
      // Copied so restore_if_persisted runs without windows_mutex held.
      open = core_->windows;
    }
    for (auto& [label, window] : open)
      if (!window->destroyed) restore_if_persisted(*core_, *window);
    return ok();
  }));
}

Result<void> App::save_window_state() const {
  return flatten(post_and_wait([&] { return core_->save_window_state(); }));
}

Result<Window> App::create_window(WindowSettings settings) const {
  auto created = post_and_wait([&] { return create_window_on_main(core_, std::move(settings)); });
  if (!created) return fail(created.error());
  return *created;
}

std::optional<Window> App::get_window(std::string_view label) const {
  std::lock_guard lock(core_->windows_mutex);
  auto it = core_->windows.find(label);
  if (it == core_->windows.end()) return std::nullopt;
  return Window(it->second);
}

std::map<std::string, Window> App::windows() const {
  std::map<std::string, Window> out;
  std::lock_guard lock(core_->windows_mutex);
  for (const auto& [label, core] : core_->windows) out.emplace(label, Window(core));
  return out;
}

Result<std::filesystem::path> App::resource_dir() const {
  if (core_->settings.resource_dir) return *core_->settings.resource_dir;
  std::error_code ec;
  // The executable's path comes from /proc/self/exe, e.g. /opt/tool/bin/tool gives /opt/tool/bin.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("cannot find the running executable: " + ec.message());
  if (!exe.has_parent_path()) return fail("the running executable has no folder");
  return exe.parent_path();
}

int App::run(std::function<void(App&)> setup, std::function<void(App&, RunEvent&)> on_event) const {
  auto core = core_;
  core->on_event = std::move(on_event);
  core->running = true;
  // Boxed so the idle source owns setup; the destroy callback frees it after its one run.
  auto* boxed = new std::function<void()>([core, setup = std::move(setup)] {
    App app(core);
    if (setup) setup(app);
  });
  // Ahead of everything else the loop has to do: windows made before the
  // loop runs keep the engine's sources busy, and an idle hook would wait
  // for them to calm down.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  // A quit before the loop started leaves quitting set, and the loop is skipped.
  if (!core->quitting) gtk_main();

  std::deque<QueuedTask> left;
  {
    std::lock_guard lock(core->queue_mutex);
    // Clearing accepting under the lock makes every later enqueue fail, so nothing slips in after
    // the leftovers are taken.
    core->accepting = false;
    left.swap(core->queue);
  }
  // ended makes a main-thread post_and_wait fail; abandoning the leftovers wakes threads blocked
  // in post_and_wait.
  core->ended = true;
  for (auto& task : left) task.abandon();

  RunEvent exit_event(RunEvent::Kind::Exit, std::nullopt, {});
  core->emit(exit_event);
  (void)core->save_window_state();
  // Cleared so events raised while windows are destroyed below reach no one.
  core->on_event = nullptr;
  core->running = false;

  // Windows still open go away quietly with the application.
  std::map<std::string, std::shared_ptr<WindowCore>, std::less<>> open;
  {
    std::lock_guard lock(core->windows_mutex);
    open = core->windows;
  }
  for (auto& [label, window] : open) destroy_window_now(*window);
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  return core->exit_code;
}

Result<void> App::request_exit(int code) const {
  std::weak_ptr<AppCore> weak = core_;
  // Holds the core weakly and does nothing once it is gone or quitting; a prevented ExitRequested
  // keeps the loop running.
  return core_->enqueue({[weak, code] {
                           auto core = weak.lock();
                           if (!core || core->quitting) return;
                           RunEvent event(RunEvent::Kind::ExitRequested, code, {});
                           core->emit(event);
                           if (!event.prevented()) core->quit(code);
                         },
                         [] {}});
}

void App::exit(int code) const {
  // enqueue fails only once the loop has stopped accepting, and then the process ends here.
  if (!request_exit(code)) std::exit(code);
}

bool App::manage_erased(std::type_index type, std::shared_ptr<void> value) const {
  std::lock_guard lock(core_->state_mutex);
  // emplace keeps an existing value: a second manage of the same type returns false and changes
  // nothing.
  return core_->managed.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> App::state_erased(std::type_index type) const {
  std::lock_guard lock(core_->state_mutex);
  auto it = core_->managed.find(type);
  return it == core_->managed.end() ? nullptr : it->second;
}

}  // namespace velmora::webview
