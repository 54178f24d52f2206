// The peer of the process-tree memory benchmark: the least a desktop program
// showing a page in WebKitGTK needs, one GtkWindow holding one WebKitWebView
// that loads the URL it is given. Prints "shown" on standard output once the
// page has loaded and painted (two animation frames after the load, as the
// desktop waits before it shows its window).

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

namespace {

constexpr const char* kPaintedProbe =
    "await new Promise(done => requestAnimationFrame(() => requestAnimationFrame(done))); return true;";

void painted(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value) g_object_unref(value);
  if (error) g_error_free(error);
  std::printf("shown\n");
  std::fflush(stdout);
}

void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_FINISHED)
    webkit_web_view_call_async_javascript_function(view, kPaintedProbe, -1, nullptr, nullptr, nullptr, nullptr, painted,
                                                   nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s URL\n", argv[0]);
    return 2;
  }
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1000, 720);  // the desktop's main window
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(load_changed), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
