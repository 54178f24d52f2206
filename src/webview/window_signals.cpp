/*
 * Wires the toolkit window's and web view's signals to handlers that keep the WindowCore's live
 * geometry, page state and lifetime in step and forward events to the WindowHooks and to the app's
 * RunEvents. connect_signals gives the toolkit a raw WindowCore pointer as user data; each handler
 * casts it back and, before calling a hook, wraps it in a Window through shared_from_this, so the
 * core must already be owned by a shared_ptr. Hooks that decide something (navigation, new window,
 * permission) are turned into WebKit's handled or not-handled booleans. On destroy the core is
 * torn down once, saved if persisted, and dropped from the app's window map; losing the last
 * window asks the app to exit.
 */
#include "webview/window_signals.hpp"

#include "webview/first_paint.hpp"
#include "webview/toolkit_objects.hpp"

namespace velmora::webview {

namespace {

Window handle_of(WindowCore* core) { return Window(core->shared_from_this()); }

// Skipped while maximized so live keeps the last unmaximized place and size to save; a zero or
// negative size is ignored, the position is taken as it is.
void note_geometry(WindowCore& core) {
  if (!core.window || core.live.maximized) return;
  gint x = 0, y = 0, w = 0, h = 0;
  gtk_window_get_position(GTK_WINDOW(core.window), &x, &y);
  gtk_window_get_size(GTK_WINDOW(core.window), &w, &h);
  core.live.x = x;
  core.live.y = y;
  if (w > 0) core.live.width = std::uint32_t(w);
  if (h > 0) core.live.height = std::uint32_t(h);
}

gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
  note_geometry(*static_cast<WindowCore*>(data));
  // FALSE lets the event go on to the toolkit's own handling.
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* core = static_cast<WindowCore*>(data);
  // Keeps live.maximized current; note_geometry reads it to decide whether to record geometry.
  core->live.maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  return FALSE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  // TRUE from delete-event keeps GTK from destroying the window, so a prevented close request
  // leaves it open.
  return close_request_prevented(*static_cast<WindowCore*>(data)) ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* raw = static_cast<WindowCore*>(data);
  // This owner keeps the core alive through the rest of the handler, even after it is erased from
  // app->windows below.
  std::shared_ptr<WindowCore> core = raw->shared_from_this();
  // The exchange makes the teardown run once, whoever set destroyed first.
  if (core->destroyed.exchange(true)) return;
  if (core->offscreen) {
    // The view is not inside the window being destroyed.
    GtkWidget* offscreen = core->offscreen;
    core->offscreen = nullptr;
    gtk_widget_destroy(offscreen);
  }
  auto app = core->app.lock();
  if (app && app->window_state && core->persisted) {
    // The last unmaximized geometry is stored under the label; a failed save is ignored here.
    app->window_state->saved[core->label] = core->live;
    (void)app->save_window_state();
  }
  core->window = nullptr;
  core->view = nullptr;
  // Swapping with an empty map releases the page's objects now, while other Window handles may
  // keep the core itself alive.
  std::map<std::type_index, std::shared_ptr<void>>().swap(core->page_state);
  if (!app) return;
  bool none_left = false;
  {
    std::lock_guard lock(app->windows_mutex);
    auto it = app->windows.find(core->label);
    // Erased only when the entry is this core, so a newer window that took the same label stays
    // registered.
    if (it != app->windows.end() && it->second == core) app->windows.erase(it);
    none_left = app->windows.empty();
  }
  if (!app->running || app->ended) return;
  RunEvent destroyed(RunEvent::Kind::WindowDestroyed, std::nullopt, core->label);
  app->emit(destroyed);
  // The last window gone: ExitRequested is emitted unless a quit is already under way, and a
  // listener may prevent it; otherwise the app quits with code 0.
  if (none_left && !app->quitting) {
    RunEvent exit_requested(RunEvent::Kind::ExitRequested, std::nullopt, {});
    app->emit(exit_requested);
    if (!exit_requested.prevented()) app->quit(0);
  }
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent load, gpointer data) {
  auto* core = static_cast<WindowCore*>(data);
  // Runs whether or not a page_load hook is set, so the paint-waiting logic sees every finished
  // load.
  if (load == WEBKIT_LOAD_FINISHED) note_load_finished(*core);
  // Another document replaces the page: what the old one held goes with it.
  if (load == WEBKIT_LOAD_COMMITTED) std::map<std::type_index, std::shared_ptr<void>>().swap(core->page_state);
  if (!core->hooks.page_load) return;
  PageLoadEvent event;
  // Only Started and Finished reach the hook; Redirected and Committed return here.
  if (load == WEBKIT_LOAD_STARTED) {
    event.kind = PageLoadEvent::Kind::Started;
  } else if (load == WEBKIT_LOAD_FINISHED) {
    event.kind = PageLoadEvent::Kind::Finished;
  } else {
    return;
  }
  const char* uri = webkit_web_view_get_uri(view);
  event.url = uri ? uri : "";
  Window window = handle_of(core);
  core->hooks.page_load(window, event);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* core = static_cast<WindowCore*>(data);
  // Response and new-window decisions, and every decision without a hook, return FALSE so WebKit's
  // default applies.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || !core->hooks.navigation) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  std::string url = request ? webkit_uri_request_get_uri(request) : "";
  Window window = handle_of(core);
  // true lets the navigation go on under WebKit's default; false ignores the decision and returns
  // TRUE to mark it handled.
  if (core->hooks.navigation(window, url)) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
  auto* core = static_cast<WindowCore*>(data);
  // nullptr tells WebKit no view was made, so nothing opens: this covers a missing hook, Allow,
  // Deny and a Create without a window or web view.
  if (!core->hooks.new_window) return nullptr;
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  // The Opener holds the requesting view; passed on as WindowSettings.opener, it lets the new
  // window's view be the one the page opened.
  NewWindowRequest req{request ? webkit_uri_request_get_uri(request) : "", std::make_shared<Opener>(view)};
  Window window = handle_of(core);
  NewWindowAnswer answer = core->hooks.new_window(window, req);
  if (answer.kind != NewWindowAnswer::Kind::Create || !answer.window || !answer.window->view) return nullptr;
  return GTK_WIDGET(answer.window->view);
}

void on_ready_to_show(WebKitWebView* view, gpointer data) {
  auto* core = static_cast<WindowCore*>(data);
  if (!core->window) return;
  GdkRectangle geometry{};
  webkit_window_properties_get_geometry(webkit_web_view_get_window_properties(view), &geometry);
  // Page-requested geometry: the size only when both sides are positive, the position only when
  // either coordinate is nonzero, so a request for exactly (0, 0) is not moved. live is updated at
  // once rather than waiting for configure-event.
  if (geometry.width > 0 && geometry.height > 0) {
    gtk_window_resize(GTK_WINDOW(core->window), geometry.width, geometry.height);
    core->live.width = std::uint32_t(geometry.width);
    core->live.height = std::uint32_t(geometry.height);
  }
  if (geometry.x != 0 || geometry.y != 0) {
    gtk_window_move(GTK_WINDOW(core->window), geometry.x, geometry.y);
    core->live.x = geometry.x;
    core->live.y = geometry.y;
  }
  // Shown only when the window's settings asked for it to be visible.
  if (core->wants_visible) gtk_widget_show(core->window);
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer data) {
  // A failed load never paints, so a window waiting in show_when_painted is shown as it is; FALSE
  // leaves the engine's own handling of the failure in place.
  show_unpainted(*static_cast<WindowCore*>(data));
  return FALSE;
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  // A crashed web process never paints either, so the waiting window is shown as it is.
  show_unpainted(*static_cast<WindowCore*>(data));
}

void on_title(WebKitWebView* view, GParamSpec*, gpointer data) {
  auto* core = static_cast<WindowCore*>(data);
  if (!core->hooks.title_changed) return;
  const char* title = webkit_web_view_get_title(view);
  Window window = handle_of(core);
  // A null title is passed on as an empty string.
  core->hooks.title_changed(window, title ? title : "");
}

void on_script_close(WebKitWebView*, gpointer data) {
  auto* core = static_cast<WindowCore*>(data);
  // Without a hook window.close() does nothing and the window stays open.
  if (!core->hooks.script_close) return;
  Window window = handle_of(core);
  core->hooks.script_close(window);
}

// The first matching request type wins; any type not listed is Other.
PermissionKind permission_kind(WebKitPermissionRequest* request) {
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return PermissionKind::Notifications;
  if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) return PermissionKind::Geolocation;
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return PermissionKind::UserMedia;
  if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) return PermissionKind::Clipboard;
  if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) return PermissionKind::DeviceInfo;
  if (WEBKIT_IS_MEDIA_KEY_SYSTEM_PERMISSION_REQUEST(request)) return PermissionKind::MediaKeySystem;
  if (WEBKIT_IS_POINTER_LOCK_PERMISSION_REQUEST(request)) return PermissionKind::PointerLock;
  if (WEBKIT_IS_WEBSITE_DATA_ACCESS_PERMISSION_REQUEST(request)) return PermissionKind::WebsiteDataAccess;
  return PermissionKind::Other;
}

gboolean on_permission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
  auto* core = static_cast<WindowCore*>(data);
  if (!core->hooks.permission) return FALSE;
  const char* uri = webkit_web_view_get_uri(view);
  PermissionRequest req{permission_kind(request), uri ? uri : ""};
  Window window = handle_of(core);
  switch (core->hooks.permission(window, req)) {
    case PermissionAnswer::Allow: webkit_permission_request_allow(request); return TRUE;
    case PermissionAnswer::Deny: webkit_permission_request_deny(request); return TRUE;
    // Default answers nothing and returns FALSE, leaving the request to WebKit's own handling, as
    // when no hook is set.
    case PermissionAnswer::Default: break;
  }
  return FALSE;
}

}  // namespace

bool close_request_prevented(WindowCore& core) {
  auto app = core.app.lock();
  // Once the app is gone nothing can prevent the close, so the window closes.
  if (!app) return false;
  RunEvent event(RunEvent::Kind::WindowCloseRequested, std::nullopt, core.label);
  app->emit(event);
  return event.prevented();
}

// Needs core.window and core.view to exist already. The toolkit gets only the raw core pointer,
// not a shared owner, for every handler.
void connect_signals(WindowCore& core) {
  struct Handler {
    const char* signal;
    GCallback callback;
  };
  const Handler window_handlers[] = {
      {"delete-event", G_CALLBACK(on_delete)},
      {"destroy", G_CALLBACK(on_destroy)},
      {"configure-event", G_CALLBACK(on_configure)},
      {"window-state-event", G_CALLBACK(on_window_state)},
  };
  const Handler view_handlers[] = {
      {"load-changed", G_CALLBACK(on_load_changed)},
      {"decide-policy", G_CALLBACK(on_decide_policy)},
      {"create", G_CALLBACK(on_create)},
      {"ready-to-show", G_CALLBACK(on_ready_to_show)},
      {"notify::title", G_CALLBACK(on_title)},
      {"close", G_CALLBACK(on_script_close)},
      {"permission-request", G_CALLBACK(on_permission)},
      {"load-failed", G_CALLBACK(on_load_failed)},
      {"web-process-terminated", G_CALLBACK(on_web_process_terminated)},
  };
  for (const Handler& handler : window_handlers) g_signal_connect(core.window, handler.signal, handler.callback, &core);
  for (const Handler& handler : view_handlers) g_signal_connect(core.view, handler.signal, handler.callback, &core);
}

}  // namespace velmora::webview
