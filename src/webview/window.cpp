/*
 * Builds the toolkit windows behind Window and carries Window's calls to them on the main thread.
 * create_window_on_main runs a fixed sequence: checks, the shared WindowCore, a web view (related
 * to its opener or with its own scripts), the toplevel, signals, entry in the app's window map,
 * restoring saved geometry, then the first load and show. Most Window methods go through
 * with_window, which runs on the main thread and fails once the window is destroyed. evaluate and
 * snapshot_png wait for an engine callback through run_async_and_wait, while close and destroy
 * only queue their work.
 */
#include "webview/window.hpp"

#include <cairo.h>

#include "webview/first_paint.hpp"
#include "webview/toolkit_objects.hpp"
#include "webview/window_impl.hpp"
#include "webview/window_signals.hpp"

namespace velmora::webview {

namespace {

// Key under which build_toplevel attaches a raw WindowCore pointer to each web view;
// window_of_view reads it back.
constexpr const char* kWindowKey = "velmora-window";
// Used when the settings give no inner size.
constexpr Size kDefaultSize{800, 600};

// Leading slashes are stripped so exactly one separates origin and path: "//splash.html" and
// "splash.html" both give kLocalOrigin + "/splash.html".
std::string local_url(const std::string& path) {
  std::string_view p = path;
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  return std::string(kLocalOrigin) + "/" + std::string(p);
}

// One rectangle per monitor, the work area as the toolkit reports it; empty when there is no
// default display.
std::vector<Rect> work_areas() {
  std::vector<Rect> areas;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return areas;
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    GdkRectangle r{};
    gdk_monitor_get_workarea(gdk_display_get_monitor(display, i), &r);
    areas.push_back({r.x, r.y, r.width, r.height});
  }
  return areas;
}

}  // namespace

// Null for a view that build_toplevel never tagged. The pointer does not own the core.
WindowCore* window_of_view(WebKitWebView* view) {
  return static_cast<WindowCore*>(g_object_get_data(G_OBJECT(view), kWindowKey));
}

// A label on the denylist is never persisted, whatever the filter says; with no filter, every
// other label is.
bool WindowStateStore::persists(std::string_view label) const {
  for (const auto& denied : settings.denylist)
    if (denied == label) return false;
  return !settings.filter || settings.filter(label);
}

// Exact, case-sensitive label match.
bool WindowStateStore::skips_initial_restore(std::string_view label) const {
  for (const auto& skipped : settings.skip_initial_restore)
    if (skipped == label) return true;
  return false;
}

// Does nothing unless a store exists, the window is persisted and still has its toolkit window,
// and a saved entry exists for its label. `flags` chooses which of size, position and maximized
// are applied, and the live geometry is updated to what was applied.
void restore_window_state(AppCore& app, WindowCore& core, unsigned flags) {
  if (!app.window_state || !core.persisted || !core.window) return;
  auto it = app.window_state->saved.find(core.label);
  if (it == app.window_state->saved.end()) return;
  const SavedWindowState& saved = it->second;
  GtkWindow* window = GTK_WINDOW(core.window);
  std::vector<Rect> areas = work_areas();
  // Starts from the live size, so the position check below still has a size when the size is not
  // restored or the saved one has a zero side.
  Size size{core.live.width, core.live.height};
  if ((flags & StateFlags::Size) && saved.width > 0 && saved.height > 0) {
    size = restored_size({saved.width, saved.height}, size, areas);
    gtk_window_resize(window, int(size.width), int(size.height));
    core.live.width = size.width;
    core.live.height = size.height;
  }
  if (flags & StateFlags::Position) {
    // The saved position is checked with the size the window will have; a place that
    // placement_is_visible rejects leaves the window where it is.
    Rect placed{saved.x, saved.y, std::int32_t(size.width), std::int32_t(size.height)};
    if (placement_is_visible(placed, areas)) {
      gtk_window_move(window, saved.x, saved.y);
      core.live.x = saved.x;
      core.live.y = saved.y;
    }
  }
  // Maximizing comes last, after the unmaximized size and place are set.
  if ((flags & StateFlags::Maximized) && saved.maximized) gtk_window_maximize(window);
}

namespace {

// A window with an opener may not bring its own scripts, because new_web_view gives it its
// opener's. Labels must be non-empty and unique among the windows in the app's map.
Result<void> check_window_can_be_created(AppCore& app, const WindowSettings& settings) {
  if (app.ended) return fail(kLoopEnded);
  if (settings.label.empty()) return fail("a window needs a label");
  if (settings.opener && !settings.initialization_scripts.empty())
    return fail("a window opened by a page runs its opener's initialisation scripts, not its own");
  std::lock_guard lock(app.windows_mutex);
  if (app.windows.contains(settings.label))
    return fail("a window with the label \"" + settings.label + "\" already exists");
  return ok();
}

// Moves the hooks out of `settings`, which is why it takes a non-const reference; the caller's
// settings have no hooks afterwards.
std::shared_ptr<WindowCore> new_window_core(const std::shared_ptr<AppCore>& app, WindowSettings& settings) {
  auto core = std::make_shared<WindowCore>();
  core->app = app;
  core->label = settings.label;
  core->hooks = std::move(settings.hooks);
  core->paint_patience = settings.paint_patience;
  core->wants_visible = settings.visible;
  return core;
}

// Each top-level window has its own scripts.
GtkWidget* new_top_level_view(AppCore& app, const std::vector<std::string>& initialization_scripts) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  for (const std::string& script : initialization_scripts) {
    // Top frame only and at document start, so each script runs before the page's own scripts in
    // every document the top frame loads.
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
  }
  GtkWidget* view = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app.context, "user-content-manager", content, nullptr));
  // The local reference is dropped once the view has been given the manager.
  g_object_unref(content);
  return view;
}

GtkWidget* new_web_view(AppCore& app, const WindowSettings& settings) {
  // The engine gives a view opened by a page its opener's user content
  // (scripts included), whatever content manager it is handed.
  if (settings.opener) return webkit_web_view_new_with_related_view(settings.opener->view);
  return new_top_level_view(app, settings.initialization_scripts);
}

// The toolkit window around `view`, with the asked title, size, place and
// decorations; its geometry so far is noted as the window's live state.
void build_toplevel(WindowCore& core, GtkWidget* view, const WindowSettings& settings) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  core.window = window;
  core.view = WEBKIT_WEB_VIEW(view);
  // Lets code that has only the view, such as on_scheme_request, reach the window's core and
  // label.
  g_object_set_data(G_OBJECT(view), kWindowKey, &core);

  gtk_window_set_title(GTK_WINDOW(window), settings.title.c_str());
  // Live geometry starts from the asked size and place; live x and y are left untouched when no
  // position is given.
  Size size = settings.inner_size.value_or(kDefaultSize);
  gtk_window_set_default_size(GTK_WINDOW(window), int(size.width), int(size.height));
  core.live.width = size.width;
  core.live.height = size.height;
  if (settings.position) {
    gtk_window_move(GTK_WINDOW(window), settings.position->x, settings.position->y);
    core.live.x = settings.position->x;
    core.live.y = settings.position->y;
  }
  gtk_window_set_resizable(GTK_WINDOW(window), settings.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window), settings.decorated);
  gtk_window_set_focus_on_map(GTK_WINDOW(window), settings.focused);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show(view);
}

// From here on the label counts as taken for check_window_can_be_created.
void add_to_app(AppCore& app, const std::shared_ptr<WindowCore>& core) {
  std::lock_guard lock(app.windows_mutex);
  app.windows.emplace(core->label, core);
}

// A view opened by a page is loaded and shown by the engine (ready-to-show).
void load_and_show(WindowCore& core, const WindowSettings& settings) {
  // A page-opened view gets both its content and its showing from the engine, so nothing is loaded
  // or shown here.
  if (settings.opener) return;
  std::string url = settings.url.kind == WebviewUrl::Kind::App ? local_url(settings.url.value) : settings.url.value;
  webkit_web_view_load_uri(core.view, url.c_str());
  // Off screen only once the load has begun: a view moved there before its
  // first load took 0.4 to 0.5 s longer to finish it in about a third of
  // the starts measured.
  if (settings.paint_off_screen && !settings.visible) hold_off_screen(core);
  // A window created hidden without paint_off_screen is neither shown nor held off screen here.
  if (settings.visible) gtk_widget_show(core.window);
}

}  // namespace

// A persisted label is marked even when its initial restore is skipped, so restore_state can still
// apply the saved geometry later.
void restore_if_persisted(AppCore& app, WindowCore& core) {
  if (!app.window_state || !app.window_state->persists(core.label)) return;
  core.persisted = true;
  if (!app.window_state->skips_initial_restore(core.label))
    restore_window_state(app, core, app.window_state->settings.flags);
}

// Main thread only. Geometry is restored before load_and_show, so a visible window is first shown
// at its saved size and place; signals are connected before the first load begins.
Result<Window> create_window_on_main(const std::shared_ptr<AppCore>& app, WindowSettings settings) {
  TRY(check_window_can_be_created(*app, settings));
  std::shared_ptr<WindowCore> core = new_window_core(app, settings);
  build_toplevel(*core, new_web_view(*app, settings), settings);
  connect_signals(*core);
  add_to_app(*app, core);
  restore_if_persisted(*app, *core);
  load_and_show(*core, settings);
  return Window(core);
}

void destroy_window_now(WindowCore& core) {
  if (core.window) gtk_widget_destroy(core.window);
}

// A static empty string gives a valid reference even with no core.
const std::string& Window::label() const {
  static const std::string empty;
  return core_ ? core_->label : empty;
}

// A default-constructed Window counts as destroyed.
bool Window::is_destroyed() const { return !core_ || core_->destroyed; }

// Fire and forget: with no completion callback, the script's result and any error are never seen.
Result<void> Window::eval(std::string script) const {
  return with_window(core_, [&](WindowCore& c) -> Result<void> {
    webkit_web_view_evaluate_javascript(c.view, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
    return ok();
  });
}

// Waits for the script's result as JSON text: "1 + 1" gives "2", and "null" is returned when the
// engine gives no JSON text. On the main thread it runs the main loop while waiting, and it gives
// up after run_async_and_wait's timeout.
Result<std::string> Window::evaluate(std::string script) const {
  if (!core_) return fail(kWindowGone);
  auto app = core_->app.lock();
  if (!app) return fail(kLoopEnded);
  auto core = core_;
  using Done = std::function<void(Result<std::string>)>;
  return run_async_and_wait<std::string>(app, [core, script](Done done) {
    // Checked when the task starts on the main thread, since the window may have gone while the
    // task waited in the queue.
    if (core->destroyed || !core->view) {
      done(fail(kWindowGone));
      return;
    }
    // The completion is boxed for the C callback, and the unique_ptr there frees it on every path.
    auto* boxed = new Done(std::move(done));
    webkit_web_view_evaluate_javascript(
        core->view, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          std::unique_ptr<Done> finish(static_cast<Done*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &error);
          if (!value) {
            std::string text = error ? error->message : "script evaluation failed";
            if (error) g_error_free(error);
            (*finish)(fail(text));
            return;
          }
          char* json = jsc_value_to_json(value, 0);
          std::string out = json ? json : "null";
          g_free(json);
          g_object_unref(value);
          (*finish)(out);
        },
        boxed);
  });
}

Result<void> Window::navigate(std::string url) const {
  return with_window(core_, [&](WindowCore& c) -> Result<void> {
    webkit_web_view_load_uri(c.view, url.c_str());
    return ok();
  });
}

// Empty when the view has no URI yet.
Result<std::string> Window::url() const {
  return with_window(core_, [](WindowCore& c) -> Result<std::string> {
    const char* uri = webkit_web_view_get_uri(c.view);
    return std::string(uri ? uri : "");
  });
}

Result<void> Window::set_title(std::string title) const {
  return with_window(core_, [&](WindowCore& c) -> Result<void> {
    gtk_window_set_title(GTK_WINDOW(c.window), title.c_str());
    return ok();
  });
}

Result<std::string> Window::title() const {
  return with_window(core_, [](WindowCore& c) -> Result<std::string> {
    const char* t = gtk_window_get_title(GTK_WINDOW(c.window));
    return std::string(t ? t : "");
  });
}

Result<void> Window::show() const {
  return with_window(core_, [](WindowCore& c) -> Result<void> {
    bring_view_home(c);
    c.wants_visible = true;
    gtk_widget_show(c.window);
    return ok();
  });
}

Result<void> Window::show_when_painted() const {
  return with_window(core_, [](WindowCore& c) -> Result<void> {
    webview::show_when_painted(c);
    return ok();
  });
}

Result<void> Window::hide() const {
  return with_window(core_, [](WindowCore& c) -> Result<void> {
    c.wants_visible = false;
    gtk_widget_hide(c.window);
    return ok();
  });
}

Result<bool> Window::is_visible() const {
  // The toolkit's visible flag, which stays set while the window is minimized.
  return with_window(core_, [](WindowCore& c) -> Result<bool> { return bool(gtk_widget_get_visible(c.window)); });
}

Result<void> Window::unminimize() const {
  return with_window(core_, [](WindowCore& c) -> Result<void> {
    gtk_window_deiconify(GTK_WINDOW(c.window));
    return ok();
  });
}

// Presenting also shows a hidden window and raises it.
Result<void> Window::set_focus() const {
  return with_window(core_, [](WindowCore& c) -> Result<void> {
    gtk_window_present(GTK_WINDOW(c.window));
    return ok();
  });
}

Result<bool> Window::is_maximized() const {
  return with_window(core_,
                     [](WindowCore& c) -> Result<bool> { return bool(gtk_window_is_maximized(GTK_WINDOW(c.window))); });
}

Result<Size> Window::inner_size() const {
  return with_window(core_, [](WindowCore& c) -> Result<Size> {
    gint w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(c.window), &w, &h);
    return Size{std::uint32_t(w), std::uint32_t(h)};
  });
}

Result<Position> Window::outer_position() const {
  return with_window(core_, [](WindowCore& c) -> Result<Position> {
    gint x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(c.window), &x, &y);
    return Position{x, y};
  });
}

Result<void> Window::set_inner_size(Size size) const {
  return with_window(core_, [&](WindowCore& c) -> Result<void> {
    gtk_window_resize(GTK_WINDOW(c.window), int(size.width), int(size.height));
    // Live geometry follows only while the window is not maximized, so it keeps the unmaximized
    // size.
    if (!c.live.maximized) {
      c.live.width = size.width;
      c.live.height = size.height;
    }
    return ok();
  });
}

Result<void> Window::set_position(Position position) const {
  return with_window(core_, [&](WindowCore& c) -> Result<void> {
    gtk_window_move(GTK_WINDOW(c.window), position.x, position.y);
    // As in set_inner_size: a maximized window keeps its unmaximized place as live geometry.
    if (!c.live.maximized) {
      c.live.x = position.x;
      c.live.y = position.y;
    }
    return ok();
  });
}

Result<void> Window::close() const {
  if (!core_) return fail(kWindowGone);
  auto app = core_->app.lock();
  if (!app) return fail(kLoopEnded);
  auto core = core_;
  // Queued, not awaited: the result only says whether the task was queued, and the task does
  // nothing if the window has gone by the time it runs.
  return app->enqueue({[core] {
                         if (core->destroyed || !core->window) return;
                         // A window never shown yet (one waiting for its
                         // first paint) gets no close from the toolkit: ask
                         // as the toolkit would.
                         if (gtk_widget_get_realized(core->window))
                           gtk_window_close(GTK_WINDOW(core->window));
                         else if (!close_request_prevented(*core))
                           destroy_window_now(*core);
                       },
                       [] {}});
}

Result<void> Window::destroy() const {
  if (!core_) return fail(kWindowGone);
  auto app = core_->app.lock();
  if (!app) return fail(kLoopEnded);
  auto core = core_;
  // Skips a window already destroyed. Unlike close, it goes straight to destroy_window_now with no
  // close request.
  return app->enqueue({[core] {
                         if (!core->destroyed) destroy_window_now(*core);
                       },
                       [] {}});
}

// Fails only when persistence is not configured; a window that is not persisted, or has no saved
// entry, is left as is and still gets ok.
Result<void> Window::restore_state(unsigned flags) const {
  return with_window(core_, [&](WindowCore& c) -> Result<void> {
    auto app = c.app.lock();
    if (!app || !app->window_state) return fail("window-state persistence is not configured");
    restore_window_state(*app, c, flags);
    return ok();
  });
}

Result<NativeHandleKind> Window::native_handle_kind() const {
  return with_window(core_, [](WindowCore& c) -> Result<NativeHandleKind> {
    GdkDisplay* display = gtk_widget_get_display(c.window);
    // Told apart by the runtime type name of the window's display; any other backend, or no
    // display, gives Other.
    std::string_view type = display ? G_OBJECT_TYPE_NAME(display) : "";
    if (type == "GdkX11Display") return NativeHandleKind::X11;
    if (type == "GdkWaylandDisplay") return NativeHandleKind::Wayland;
    if (type == "GdkWin32Display") return NativeHandleKind::Win32;
    return NativeHandleKind::Other;
  });
}

// Fails in every case; the kind query only makes a gone window or an ended loop report that error
// instead.
Result<void> Window::set_title_bar_colors(unsigned, unsigned, unsigned) const {
  auto kind = native_handle_kind();
  if (!kind) return fail(kind.error());
  return fail("this window system draws its own title bars");
}

// Writes the visible part of the view as a PNG to `file`; the bool result only marks success and
// is dropped at the end.
Result<void> Window::snapshot_png(const std::filesystem::path& file) const {
  if (!core_) return fail(kWindowGone);
  auto app = core_->app.lock();
  if (!app) return fail(kLoopEnded);
  auto core = core_;
  using Done = std::function<void(Result<bool>)>;
  struct Job {
    Done done;
    std::string path;
  };
  auto r = run_async_and_wait<bool>(app, [core, path = file.string()](Done done) {
    if (core->destroyed || !core->view) {
      done(fail(kWindowGone));
      return;
    }
    // Job carries the completion and the path into the C callback, which takes ownership and frees
    // it on every path.
    auto* job = new Job{std::move(done), path};
    webkit_web_view_get_snapshot(
        core->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          std::unique_ptr<Job> j(static_cast<Job*>(data));
          GError* error = nullptr;
          cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, &error);
          if (!surface) {
            std::string text = error ? error->message : "snapshot failed";
            if (error) g_error_free(error);
            j->done(fail(text));
            return;
          }
          // The surface is destroyed whether or not the write succeeded; a failed write reports
          // the path with cairo's status text.
          cairo_status_t status = cairo_surface_write_to_png(surface, j->path.c_str());
          cairo_surface_destroy(surface);
          if (status != CAIRO_STATUS_SUCCESS) {
            j->done(fail(std::string("cannot write ") + j->path + ": " + cairo_status_to_string(status)));
            return;
          }
          j->done(true);
        },
        job);
  });
  if (!r) return fail(r.error());
  return ok();
}

}  // namespace velmora::webview
