// The peer of the first-paint benchmark: the least a WebKitGTK program does
// to show a local page. One GtkWindow of the desktop window's size holding
// one WebKitWebView, which loads the splash page (and its logo) from a URI
// scheme of its own, read from the asset folder given as the argument.
// Once the load has finished it asks the page for two animation frames, as
// the desktop does, and prints "painted N ms after launch" on standard
// error, N counted from the start of main as the desktop counts it.
//   first_paint_peer ASSET_DIR

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace {

// The same probe the desktop window waits on before it reports a paint.
constexpr const char* kPaintedProbe =
    "await new Promise(done => requestAnimationFrame(() => requestAnimationFrame(done))); return true;";

std::string g_assets;
std::chrono::steady_clock::time_point g_launch;

void serve(WebKitURISchemeRequest* request, gpointer) {
  const std::string path = webkit_uri_scheme_request_get_path(request);
  std::string file;
  const char* type = "text/html";
  if (path == "/splash.html") {
    file = g_assets + "/splash.html";
  } else if (path == "/logo-transparent.png") {
    file = g_assets + "/brand/logo-transparent.png";
    type = "image/png";
  }
  gchar* bytes = nullptr;
  gsize size = 0;
  if (file.empty() || !g_file_get_contents(file.c_str(), &bytes, &size, nullptr)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(bytes, gssize(size), g_free);
  webkit_uri_scheme_request_finish(request, stream, gint64(size), type);
  g_object_unref(stream);
}

void on_probe_answer(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (error) {
    std::fprintf(stderr, "probe failed: %s\n", error->message);
    g_error_free(error);
    return;
  }
  g_object_unref(value);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - g_launch).count();
  std::fprintf(stderr, "painted %lld ms after launch\n", static_cast<long long>(ms));
  std::fflush(stderr);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  webkit_web_view_call_async_javascript_function(view, kPaintedProbe, -1, nullptr, nullptr, nullptr, nullptr,
                                                 on_probe_answer, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  g_launch = std::chrono::steady_clock::now();
  if (argc != 2) {
    std::fprintf(stderr, "usage: first_paint_peer ASSET_DIR\n");
    return 2;
  }
  g_assets = argv[1];
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "peer", serve, nullptr, nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1000, 720);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "peer://local/splash.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
