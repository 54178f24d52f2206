#pragma once
// Window "main" on the backend's page as the page tests of menus and the
// tray start it, calls from that page, the small picture they hand it, and
// the widgets of a window's bar that a change made anew.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/json/reader.hpp"
#include "bridge_app.hpp"
#include "page_fixtures.hpp"
#include "shell/launcher.hpp"
#include "shell/windows.hpp"
#include "webview/image_decode.hpp"
#include "webview/toolkit_objects.hpp"

namespace velmora::shell::testing {

// Runs `body` on a worker thread with "main" showing the page server's
// backend page, visible, with the page-side call helper in place.
inline void with_main_page(const std::function<void(webview::App&, const webview::Window&)>& body) {
  PageServer server;
  webview::App app = make_bridge_app();
  auto base_url = std::make_shared<BackendBaseUrl>();
  run_app(
      app,
      [&](webview::App& a) {
        auto created = create_main_window(a, base_url);
        ASSERT_TRUE(created) << created.error();
      },
      [&](webview::App& a) {
        ASSERT_TRUE(open_backend_in_main_window(a, server.url("/"),
                                                std::chrono::steady_clock::now() - std::chrono::seconds(2), *base_url));
        webview::Window main = *a.get_window(kMainWindowLabel);
        ASSERT_TRUE(page_ready(main, server.url("/")));
        ASSERT_EQ(eval(main, kCallHelper + "true"), "true");
        ASSERT_TRUE(wait_until([&] { return main.is_visible() == true; }));
        body(a, main);
      });
}

// Calls `command` from the page; "ok <JSON>" or "err <JSON>".
inline std::string page_call(const webview::Window& w, const std::string& command, const std::string& args) {
  static std::atomic<int> next{0};
  const std::string key = "c" + std::to_string(next++);
  const std::string started = eval(
      w, "window.call(" + json_string_literal(key) + ", " + json_string_literal(command) + ", " + args + "); true");
  if (started != "true") return "not started: " + started;
  return call_result(w, key);
}

// Collects the ids of the menu items the pages are told of; true once the
// page listens.
inline bool listen_menu_events(const webview::Window& w) {
  if (eval(w, "window.menuGot = []; window.__VELMORA__.listen('menu', e => window.menuGot.push(e.payload)); true") !=
      "true")
    return false;
  // A call answered after the listen call is proof that it is registered.
  return wait_until([&] { return page_call(w, "plugin:app|version", "{}") == "ok \"0.5.5\""; });
}

// The ids collected so far, as JSON: "[\"open\"]".
inline std::string menu_events(const webview::Window& w) {
  auto text = base::parse_json(eval(w, "JSON.stringify(window.menuGot)"));
  return text && text->is_string() ? text->as_string() : "?";
}

// The resource id in an answer "ok rid" or "ok [rid, ...]"; "?" for none.
inline std::string rid_of(const std::string& answer) {
  auto parsed = base::parse_json(answer.substr(answer.find(' ') + 1));
  if (parsed && parsed->is_u64()) return std::to_string(parsed->as_u64());
  if (!parsed || !parsed->is_list() || parsed->as_list().empty() || !parsed->as_list()[0].is_u64()) return "?";
  return std::to_string(parsed->as_list()[0].as_u64());
}

// A 2x1 PNG: an opaque red pixel and a half-transparent blue one.
inline const std::vector<std::uint8_t> kTwoPixelPng{
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
    0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0xf4, 0x22, 0x7f, 0x8a, 0x00, 0x00, 0x00,
    0x0e, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0x00, 0x42, 0x0d, 0x00, 0x0f, 0x7a, 0x03,
    0x7e, 0x77, 0xe9, 0x7f, 0x97, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
// Its pixels.
inline const webview::RgbaImage kTwoPixels{{255, 0, 0, 255, 0, 0, 255, 128}, 2, 1};

// Bytes as the page writes them: "[137,80,...]".
inline std::string byte_list(const std::vector<std::uint8_t>& bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) out += (i ? "," : "") + std::to_string(bytes[i]);
  return out + "]";
}

// How many item widgets of `w`'s bar were made since the last look; every
// one is marked as seen.
inline std::size_t new_bar_items(const webview::App& app, const webview::Window& w) {
  auto counted = app.post_and_wait([core = w.core()] {
    std::size_t made = 0;
    std::function<void(GtkWidget*)> look = [&](GtkWidget* shell) {
      GList* items = gtk_container_get_children(GTK_CONTAINER(shell));
      for (GList* l = items; l; l = l->next) {
        if (!g_object_get_data(G_OBJECT(l->data), "test-seen")) ++made;
        g_object_set_data(G_OBJECT(l->data), "test-seen", GINT_TO_POINTER(1));
        if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(l->data))) look(sub);
      }
      g_list_free(items);
    };
    if (core->menu_bar) look(core->menu_bar);
    return made;
  });
  return counted ? *counted : std::size_t(-1);
}

}  // namespace velmora::shell::testing
