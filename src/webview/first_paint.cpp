#include "webview/first_paint.hpp"

#include <memory>

#include "webview/toolkit_objects.hpp"

namespace velmora::webview {
namespace {

// Two animation frames after the load: the first has then been painted
// and handed to the toolkit.
constexpr const char* kPaintedProbe =
    "await new Promise(done => requestAnimationFrame(() => requestAnimationFrame(done))); return true;";

// Once per window, whenever it is reported.
void report_first_paint(WindowCore& core) {
  if (core.paint_reported) return;
  core.paint_reported = true;
  if (!core.hooks.first_paint) return;
  Window window(core.shared_from_this());
  core.hooks.first_paint(window);
}

void show_now(WindowCore& core) {
  bring_view_home(core);
  core.wants_visible = true;
  if (core.window) gtk_widget_show(core.window);
}

// Each finished load asks anew: a page that gave way to another one before
// its answer came may answer late or never (its process is kept for going
// back), so no answer is waited for before asking the next page.
void probe_painted(WindowCore& waiting) {
  if (!waiting.view) return;
  auto* weak = new std::weak_ptr<WindowCore>(waiting.shared_from_this());
  webkit_web_view_call_async_javascript_function(
      waiting.view, kPaintedProbe, -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::weak_ptr<WindowCore>> owner(static_cast<std::weak_ptr<WindowCore>*>(data));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value) g_object_unref(value);
        if (error) g_error_free(error);
        auto core = owner->lock();
        if (!core || core->destroyed || !value || core->painted) return;
        core->painted = true;
        // Held off screen and not asked to show yet: reported when asked.
        if (core->offscreen && !core->show_on_paint) return;
        report_first_paint(*core);
        if (core->show_on_paint) show_now(*core);
      },
      weak);
}

// WebKit may hold back the animation frames of a view it counts as hidden,
// and a probe sent to a page that gave way may never answer: neither may keep
// the window off screen. Once the window's patience has passed after a
// probe, the window is shown as it is and asked again once it is on screen.
void show_if_still_unpainted_later(WindowCore& waiting) {
  auto* weak = new std::weak_ptr<WindowCore>(waiting.shared_from_this());
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, guint(waiting.paint_patience.count()),
      [](gpointer data) -> gboolean {
        auto core = static_cast<std::weak_ptr<WindowCore>*>(data)->lock();
        if (!core || core->destroyed || core->painted || !core->show_on_paint) return G_SOURCE_REMOVE;
        show_unpainted(*core);
        probe_painted(*core);
        return G_SOURCE_REMOVE;
      },
      weak, [](gpointer data) { delete static_cast<std::weak_ptr<WindowCore>*>(data); });
}

}  // namespace

void hold_off_screen(WindowCore& core) {
  if (!core.window || !core.view || core.offscreen) return;
  GtkWidget* offscreen = gtk_offscreen_window_new();
  gtk_window_set_default_size(GTK_WINDOW(offscreen), int(core.live.width), int(core.live.height));
  GtkWidget* view = GTK_WIDGET(core.view);
  g_object_ref(view);
  gtk_container_remove(GTK_CONTAINER(gtk_widget_get_parent(view)), view);
  gtk_container_add(GTK_CONTAINER(offscreen), view);
  g_object_unref(view);
  gtk_widget_show(offscreen);
  core.offscreen = offscreen;
}

void show_when_painted(WindowCore& core) {
  if (!core.window || !core.view) return;
  if (core.painted || gtk_widget_get_visible(core.window)) {
    if (core.painted) report_first_paint(core);
    show_now(core);
    return;
  }
  if (core.show_on_paint) return;
  core.show_on_paint = true;
  hold_off_screen(core);
  // A page that finished before the wait began is asked at once.
  if (!webkit_web_view_is_loading(core.view) && webkit_web_view_get_uri(core.view)) {
    probe_painted(core);
    show_if_still_unpainted_later(core);
  }
}

void note_load_finished(WindowCore& core) {
  if (core.painted) return;
  if (core.show_on_paint || core.offscreen || core.hooks.first_paint) probe_painted(core);
  if (core.show_on_paint) show_if_still_unpainted_later(core);
}

void show_unpainted(WindowCore& core) {
  if (core.show_on_paint && !gtk_widget_get_visible(core.window)) show_now(core);
}

void bring_view_home(WindowCore& core) {
  core.show_on_paint = false;
  if (!core.offscreen) return;
  GtkWidget* offscreen = core.offscreen;
  core.offscreen = nullptr;
  if (core.view && core.window) {
    GtkWidget* view = GTK_WIDGET(core.view);
    g_object_ref(view);
    gtk_container_remove(GTK_CONTAINER(offscreen), view);
    if (core.content_box)
      gtk_box_pack_end(GTK_BOX(core.content_box), view, TRUE, TRUE, 0);
    else
      gtk_container_add(GTK_CONTAINER(core.window), view);
    g_object_unref(view);
  }
  gtk_widget_destroy(offscreen);
}

}  // namespace velmora::webview
