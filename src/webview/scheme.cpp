/*
 * Connects the engine's custom URI scheme requests to the application's handlers.
 * register_uri_scheme installs on_scheme_request for a scheme. Each request is copied into a
 * SchemeRequest and passed, with a SchemeResponder, to the handler found in app.schemes; an
 * unknown scheme gets a 404. Every responder copy shares one Pending, which holds a reference to
 * the engine request. The first respond finishes the request on the main thread; if every copy is
 * dropped unanswered, Pending's destructor ends it with an error.
 */
#include "webview/scheme.hpp"

#include <algorithm>
#include <cctype>

#include "webview/toolkit_objects.hpp"

namespace velmora::webview {

std::optional<std::string> SchemeRequest::header(std::string_view name) const {
  // Byte-wise ASCII case folding; the cast to unsigned char keeps std::tolower defined for bytes
  // above 127. Lengths are compared first, so "content-type" matches "Content-Type" but never
  // "Content-Type2".
  auto lower_eq = [](std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
  };
  // Scans in the engine's order and returns the first match, so a repeated header yields only its
  // first value.
  for (const auto& [key, value] : headers)
    if (lower_eq(key, name)) return value;
  return std::nullopt;
}

// Shared by every copy of one SchemeResponder. `answered`, read and set under `m`, makes the first
// respond the only one that finishes the request, whichever thread it comes from.
struct SchemeResponder::Pending {
  std::weak_ptr<AppCore> app;
  WebKitURISchemeRequest* request = nullptr;  // a reference is held
  std::mutex m;
  bool answered = false;

  // Runs when the last responder copy goes. Off the main thread the error finish is queued. If the
  // task is abandoned, or no loop accepts it, the reference taken in on_scheme_request is still
  // dropped.
  ~Pending() {
    bool answer = false;
    {
      std::lock_guard lock(m);
      answer = !answered;
    }
    if (answer) {
      // Dropped without an answer: the page gets an error rather than a
      // request that never ends.
      WebKitURISchemeRequest* req = request;
      auto core = app.lock();
      auto fail_request = [req] {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "no response");
        webkit_uri_scheme_request_finish_error(req, error);
        g_error_free(error);
        g_object_unref(req);
      };
      if (core && core->on_main_thread()) {
        fail_request();
      } else if (!core || !core->enqueue({fail_request, [req] { g_object_unref(req); }})) {
        // The loop is gone: nobody waits for the answer any more.
        g_object_unref(req);
      }
      return;
    }
    // Answered: respond's finish has already used the request, so only the reference is left to
    // drop.
    g_object_unref(request);
  }
};

namespace {

// Called on the main thread, from respond. The local references to the bytes, stream and response
// are dropped once the request has been finished with them.
void finish_request(WebKitURISchemeRequest* request, SchemeResponse response) {
  // The engine reads the body from the response's own buffer, not a copy.
  auto* body = new std::vector<std::uint8_t>(std::move(response.body));
  // The free func deletes the vector when the last GBytes reference goes, so the body stays valid
  // for as long as the bytes are referenced.
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer owned) { delete static_cast<std::vector<std::uint8_t>*>(owned); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* res = webkit_uri_scheme_response_new(stream, gint64(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(res, response.status, nullptr);
  if (!response.content_type.empty()) webkit_uri_scheme_response_set_content_type(res, response.content_type.c_str());
  // The type goes into the headers as well: pages only see headers that
  // were given as such.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (!response.content_type.empty())
    soup_message_headers_append(headers, "Content-Type", response.content_type.c_str());
  for (const auto& [name, value] : response.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(res, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, res);
  g_object_unref(res);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Reads the body to the end in 16 KiB chunks. A read of 0 (end) or a negative result (error) stops
// the loop and keeps what was read so far; no body stream gives an empty vector.
std::vector<std::uint8_t> read_body(WebKitURISchemeRequest* request) {
  std::vector<std::uint8_t> body;
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (!stream) return body;
  std::uint8_t buffer[16384];
  while (true) {
    gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
    if (n <= 0) break;
    body.insert(body.end(), buffer, buffer + n);
  }
  g_object_unref(stream);
  return body;
}

struct SchemeBinding {
  std::weak_ptr<AppCore> app;
  std::string scheme;
};

// The handler is looked up first. A missing one is answered only after the request has been copied
// and a responder exists, so even the 404 goes through respond.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* binding = static_cast<SchemeBinding*>(data);
  auto app = binding->app.lock();
  // The binding can outlive the app core. With the core gone there is nothing to dispatch to, so
  // the request ends here with a closed error and no reference is taken.
  if (!app) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "the application has ended");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto it = app->schemes.find(binding->scheme);
  SchemeRequest req;
  req.url = webkit_uri_scheme_request_get_uri(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  // GET when the engine reports no method.
  req.method = method ? method : "GET";
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    soup_message_headers_foreach(
        headers,
        [](const char* name, const char* value, gpointer out) {
          static_cast<SchemeRequest*>(out)->headers.emplace_back(name, value);
        },
        &req);
  }
  req.body = read_body(request);
  if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request)) {
    // The label comes from the pointer build_toplevel attaches to each view; a view without one
    // leaves the label empty.
    if (WindowCore* window = window_of_view(view)) req.window_label = window->label;
  }
  auto pending = std::make_shared<SchemeResponder::Pending>();
  pending->app = app;
  // This extra reference keeps the request alive until Pending's destructor, so a handler may
  // return at once and answer later from another thread.
  pending->request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
  SchemeResponder responder(pending);
  if (it == app->schemes.end()) {
    responder.respond(text_response(404, "Not Found"));
    return;
  }
  // The handler may respond at once or keep a responder copy and answer later; dropping every copy
  // unanswered ends the request with an error.
  it->second(req, responder);
}

}  // namespace

// From any thread, the request is finished on the main thread: at once when already there,
// otherwise queued. With the app core gone nothing is sent, and Pending's destructor then only
// drops the reference.
void SchemeResponder::respond(SchemeResponse response) const {
  auto pending = pending_;
  {
    std::lock_guard lock(pending->m);
    if (pending->answered) return;
    pending->answered = true;
  }
  auto core = pending->app.lock();
  // Capturing `pending` keeps the engine request referenced until the queued task has run or been
  // dropped.
  auto finish = [pending, response = std::move(response)]() mutable {
    finish_request(pending->request, std::move(response));
  };
  if (core && core->on_main_thread()) {
    finish();
  } else if (core) {
    (void)core->enqueue({finish, [] {}});
  }
}

void register_uri_scheme(AppCore& app, const std::string& scheme) {
  // Freed by the destroy notify passed with it. It holds only a weak reference, so a registered
  // scheme never keeps the app core alive.
  auto* binding = new SchemeBinding{app.weak_from_this(), scheme};
  webkit_web_context_register_uri_scheme(app.context, scheme.c_str(), on_scheme_request, binding,
                                         [](gpointer data) { delete static_cast<SchemeBinding*>(data); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(app.context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

std::string local_asset_key(std::string_view url) {
  std::string_view rest = url;
  if (auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
    rest.remove_prefix(scheme_end + 3);
    auto path_start = rest.find('/');
    rest = path_start == std::string_view::npos ? std::string_view("/") : rest.substr(path_start);
  }
  if (auto cut = rest.find_first_of("?#"); cut != std::string_view::npos) rest = rest.substr(0, cut);
  std::string path(rest);
  if (char* decoded = g_uri_unescape_string(path.c_str(), nullptr)) {
    path = decoded;
    g_free(decoded);
  }
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  return path;
}

// The extension is the text after the last '.' of the whole key, compared case-sensitively.
// "/logo.PNG" and "/v1.2/readme" (extension "2/readme") therefore both fall through to
// application/octet-stream.
std::string content_type_for(std::string_view key) {
  auto dot = key.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : key.substr(dot + 1);
  if (ext == "html" || ext == "htm") return "text/html; charset=utf-8";
  if (ext == "js" || ext == "mjs") return "text/javascript; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "json") return "application/json";
  if (ext == "png") return "image/png";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "ico") return "image/vnd.microsoft.icon";
  if (ext == "woff2") return "font/woff2";
  return "application/octet-stream";
}

// A plain UTF-8 text body with the given status; on_scheme_request uses it for the 404 of an
// unknown scheme.
SchemeResponse text_response(unsigned status, std::string_view text) {
  SchemeResponse response;
  response.status = status;
  response.content_type = "text/plain; charset=utf-8";
  response.body.assign(text.begin(), text.end());
  return response;
}

}  // namespace velmora::webview
