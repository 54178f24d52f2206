// The framework's command modules as the backend's page in window "main"
// calls them through the page-side helper: window and screen queries checked
// against what GDK reports, web views and developer tools, the application's
// identity, events between windows, paths, images and the page's resource
// table; and the same calls (menus and tray icons too) refused from a
// pop-out and from a page on "localhost".

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "bridge_app.hpp"
#include "fixtures/crafted_pictures.hpp"
#include "main_page.hpp"
#include "page_fixtures.hpp"
#include "scoped_env.hpp"
#include "shell/event_bus.hpp"
#include "shell/launcher.hpp"
#include "shell/resource_table.hpp"
#include "shell/windows.hpp"
#include "webview/page_state.hpp"
#include "webview/toolkit_objects.hpp"
#include "webview/window_queries.hpp"

namespace velmora::shell {
namespace {

using base::JsonList;
using base::JsonObject;
using base::JsonValue;
using testing::byte_list;
using testing::call_result;
using testing::eval;
using testing::kCallHelper;
using testing::kTwoPixelPng;
using testing::page_ready;
using testing::wait_until;
using webview::App;
using webview::Window;

// The outcome of the promise that the page script `expression` gives:
// "ok <JSON value>" or "err <JSON reason>".
std::string settle(const Window& w, const std::string& expression) {
  // A process-wide counter gives each call a fresh key ("p0", "p1", …), so call_result never picks
  // up the answer of an earlier promise.
  static std::atomic<int> next{0};
  const std::string key = "p" + std::to_string(next++);
  // The expression runs inside then(), so a synchronous throw also ends as "err". An undefined
  // value is sent as null because JSON.stringify(undefined) does not produce JSON text.
  const std::string started =
      eval(w, "window.calls = window.calls || {}; Promise.resolve().then(() => " + expression +
                  ").then(v => 'ok ' + JSON.stringify(v === undefined ? null : v), e => 'err ' + JSON.stringify(e))"
                  ".then(t => { window.calls['" +
                  key + "'] = t; }); true");
  // eval yields "true" only when the script ran; anything else is returned so the failing
  // comparison shows it.
  if (started != "true") return "not started: " + started;
  return call_result(w, key);
}

// Calls `command` through the page's helper.
std::string invoke(const Window& w, const std::string& command, const std::string& args = "{}") {
  // Goes through the page's own window.__VELMORA__.invoke rather than kCallHelper, so the answer
  // passes through the page-side API.
  return settle(w, "window.__VELMORA__.invoke(" + json_string_literal(command) + ", " + args + ")");
}

// A number as a page hands it back: whole numbers lose their fraction.
JsonValue js_number(double value) {
  // Whole, non-negative values become unsigned so they are written as the page writes them: 2.0
  // becomes 2, while 1.5 and -3.0 stay doubles.
  if (value >= 0 && value == double(std::uint64_t(value))) return std::uint64_t(value);
  return value;
}

// The result of a successful call.
JsonValue ok_value(const std::string& answer) {
  // Records the failure and returns null, so the caller's comparison fails instead of throwing.
  if (!answer.starts_with("ok ")) {
    ADD_FAILURE() << "the call failed: " << answer;
    return nullptr;
  }
  // Drops the "ok " prefix, three characters, before parsing.
  auto parsed = base::parse_json(answer.substr(3));
  if (!parsed) ADD_FAILURE() << answer;
  return parsed.value_or(nullptr);
}

std::string err_text(const std::string& message) { return "err " + json_string_literal(message); }

JsonValue position(std::int64_t x, std::int64_t y) { return JsonObject{{"x", x}, {"y", y}}; }
JsonValue size(std::int64_t w, std::int64_t h) { return JsonObject{{"width", w}, {"height", h}}; }

// GDK reports monitor geometry in logical units; multiplying by the scale factor gives the device
// pixels expected in the answer. For example, scale 2 and a geometry x of 1920 give a position x
// of 3840. A monitor without a model name gives null.
JsonValue monitor_from_gdk(GdkMonitor* monitor) {
  const int s = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle g{}, w{};
  gdk_monitor_get_geometry(monitor, &g);
  gdk_monitor_get_workarea(monitor, &w);
  const char* model = gdk_monitor_get_model(monitor);
  return JsonObject{
      {"name", model ? JsonValue(model) : JsonValue(nullptr)},
      {"position", position(g.x * s, g.y * s)},
      {"size", size(g.width * s, g.height * s)},
      {"workArea", JsonObject{{"position", position(w.x * s, w.y * s)}, {"size", size(w.width * s, w.height * s)}}},
      {"scaleFactor", js_number(s)}};
}

// What GDK says about a window and the screens, read on the main thread.
struct GdkFacts {
  // Every JSON field already holds the form the page is expected to answer with, scaled to device
  // pixels.
  int scale = 0;
  JsonValue inner_position, inner_size, outer_position, outer_size;
  JsonValue monitors, primary, current;
  std::string title;
  bool active = false, resizable = false, decorated = false, deletable = false, sensitive = false, visible = false;
  GdkWindowState state{};
};

// GTK is called from the main thread only, so the reads run through post_and_wait, and the worker
// blocks until they return. A failed post throws.
GdkFacts gdk_facts(const App& app, const Window& w) {
  auto facts = app.post_and_wait([&] {
    GdkFacts f;
    GtkWidget* widget = w.core()->window;
    GtkWindow* window = GTK_WINDOW(widget);
    GdkWindow* gdk = gtk_widget_get_window(widget);
    f.scale = gtk_widget_get_scale_factor(widget);
    int x = 0, y = 0, width = 0, height = 0;
    // The origin of the client area is the inner position; the frame extents include the
    // decorations and give the outer position and size.
    gdk_window_get_origin(gdk, &x, &y);
    gtk_window_get_size(window, &width, &height);
    f.inner_position = position(x * f.scale, y * f.scale);
    f.inner_size = size(width * f.scale, height * f.scale);
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    f.outer_position = position(frame.x * f.scale, frame.y * f.scale);
    f.outer_size = size(frame.width * f.scale, frame.height * f.scale);
    GdkDisplay* display = gdk_display_get_default();
    JsonList all;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
      all.push_back(monitor_from_gdk(gdk_display_get_monitor(display, i)));
    f.monitors = all;
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    // Without a primary monitor the first one stands in; at(0) throws if GDK lists no monitor.
    f.primary = primary ? monitor_from_gdk(primary) : all.at(0);
    f.current = monitor_from_gdk(gdk_display_get_monitor_at_window(display, gdk));
    f.title = gtk_window_get_title(window);
    f.active = gtk_window_is_active(window);
    f.resizable = gtk_window_get_resizable(window);
    f.decorated = gtk_window_get_decorated(window);
    f.deletable = gtk_window_get_deletable(window);
    f.sensitive = gtk_widget_get_sensitive(widget);
    f.visible = gtk_widget_get_visible(widget);
    f.state = gdk_window_get_state(gdk);
    return f;
  });
  if (!facts) throw std::runtime_error(facts.error());
  return *facts;
}

// "main" as the setup hook makes it, on the page server's backend page, and
// the start-up error window beside it; both run the page-side helper.
struct Windows {
  Window main;
  Window error;
};

// Setup creates "main" on the main thread before the loop turns. The body then opens the backend
// page in it, adds the start-up error window, and calls `body` only once both pages expose invoke
// and both windows are mapped.
void with_windows(std::function<void(App&, Windows&, const testing::PageServer&)> body) {
  testing::PageServer server;
  App app = testing::make_bridge_app();
  // Shared by create_main_window and open_backend_in_main_window, the second of which runs later
  // on the worker.
  auto base_url = std::make_shared<BackendBaseUrl>();
  testing::run_app(
      app,
      [&](App& a) {
        auto created = create_main_window(a, base_url);
        ASSERT_TRUE(created) << created.error();
      },
      [&](App& a) {
        auto opened = open_backend_in_main_window(
            a, server.url("/backend"), std::chrono::steady_clock::now() - std::chrono::seconds(2), *base_url);
        ASSERT_TRUE(opened) << opened.error();
        Windows w{*a.get_window(kMainWindowLabel), {}};
        ASSERT_TRUE(page_ready(w.main, server.url("/backend")));
        ASSERT_TRUE(create_startup_error_window(a, "Нет связи"));
        w.error = *a.get_window(kStartupErrorWindowLabel);
        ASSERT_TRUE(page_ready(w.error, "velmora://localhost/startup-error.html"));
        // The page-side helper may arrive after the document is complete, so each page is polled
        // until invoke is a function.
        for (const Window* each : {&w.main, &w.error})
          ASSERT_TRUE(wait_until([&] { return eval(*each, "typeof window.__VELMORA__.invoke") == "\"function\""; }));
        // Both mapped, so GDK has their windows.
        ASSERT_TRUE(wait_until([&] {
          return a
              .post_and_wait([&] {
                return gtk_widget_get_mapped(w.main.core()->window) && gtk_widget_get_mapped(w.error.core()->window);
              })
              .value_or(false);
        }));
        body(a, w, server);
      });
}

TEST(CommandFamilies, WindowQueriesAnswerWhatGdkReports) {
  with_windows([](App& a, Windows& w, const testing::PageServer&) {
    // Each answer is checked against GDK read just before and just after the
    // call: focus and placement may still settle while the windows map (no
    // window manager under Xvfb), so an answer counts only once GDK held still
    // around it.
    using Fact = std::function<JsonValue(const GdkFacts&)>;
    // Builds a Fact that reads one bit of the GDK window state as a JSON boolean.
    auto flag = [](GdkWindowState bit) {
      return Fact([bit](const GdkFacts& f) { return JsonValue((f.state & bit) != 0); });
    };
    const std::vector<std::pair<std::string, Fact>> queries{
        {"plugin:window|title", [](const GdkFacts& f) { return JsonValue(f.title); }},
        {"plugin:window|scale_factor", [](const GdkFacts& f) { return js_number(f.scale); }},
        {"plugin:window|inner_position", [](const GdkFacts& f) { return f.inner_position; }},
        {"plugin:window|inner_size", [](const GdkFacts& f) { return f.inner_size; }},
        {"plugin:window|outer_position", [](const GdkFacts& f) { return f.outer_position; }},
        {"plugin:window|outer_size", [](const GdkFacts& f) { return f.outer_size; }},
        {"plugin:window|available_monitors", [](const GdkFacts& f) { return f.monitors; }},
        {"plugin:window|primary_monitor", [](const GdkFacts& f) { return f.primary; }},
        {"plugin:window|current_monitor", [](const GdkFacts& f) { return f.current; }},
        {"plugin:window|get_all_windows",
         [](const GdkFacts&) {
           // The expected window list, in this order: "main", then "startup-error".
           return JsonValue(JsonList{"main", "startup-error"});
         }},
        {"plugin:window|is_focused", [](const GdkFacts& f) { return JsonValue(f.active); }},
        {"plugin:window|is_resizable", [](const GdkFacts& f) { return JsonValue(f.resizable); }},
        {"plugin:window|is_decorated", [](const GdkFacts& f) { return JsonValue(f.decorated); }},
        {"plugin:window|is_closable", [](const GdkFacts& f) { return JsonValue(f.deletable); }},
        {"plugin:window|is_enabled", [](const GdkFacts& f) { return JsonValue(f.sensitive); }},
        {"plugin:window|is_visible", [](const GdkFacts& f) { return JsonValue(f.visible); }},
        {"plugin:window|is_always_on_top", flag(GDK_WINDOW_STATE_ABOVE)},
        {"plugin:window|is_fullscreen", flag(GDK_WINDOW_STATE_FULLSCREEN)},
        {"plugin:window|is_minimized", flag(GDK_WINDOW_STATE_ICONIFIED)},
        {"plugin:window|is_maximized", flag(GDK_WINDOW_STATE_MAXIMIZED)},
        {"plugin:window|is_maximizable", [](const GdkFacts&) { return JsonValue(true); }},
        {"plugin:window|is_minimizable", [](const GdkFacts&) { return JsonValue(true); }},
    };
    // GDK is read before and after each call, and a round counts only when both reads agree. The
    // answer is then compared with the read after the call.
    for (const auto& [command, fact] : queries) {
      SCOPED_TRACE(command);
      std::string answer, expected;
      wait_until([&] {
        const std::string before = base::write_json(fact(gdk_facts(a, w.main)));
        answer = base::write_json(ok_value(invoke(w.main, command)));
        expected = base::write_json(fact(gdk_facts(a, w.main)));
        return before == expected;
      });
      EXPECT_EQ(answer, expected);
    }
    const GdkFacts facts = gdk_facts(a, w.main);
    // The window as the shell made it: its title and its size.
    EXPECT_EQ(facts.title, std::string(kWindowTitle));
    // The shell's initial size, 1000 by 720 logical units, in device pixels.
    EXPECT_EQ(ok_value(invoke(w.main, "plugin:window|inner_size")), size(1000 * facts.scale, 720 * facts.scale));
    EXPECT_TRUE(facts.visible && facts.resizable && facts.decorated);

    // A monitor by a point on it, and none off every screen.
    const JsonValue& first = facts.monitors.as_list().at(0);
    // A point 10 pixels inside the first monitor's top-left corner must select that monitor.
    const JsonValue* at = first.find("position");
    const std::string point =
        "{x: " + base::write_json(*at->find("x")) + " + 10, y: " + base::write_json(*at->find("y")) + " + 10}";
    EXPECT_EQ(ok_value(invoke(w.main, "plugin:window|monitor_from_point", point)), first);
    // A point off every screen answers null, and a fractional coordinate is accepted.
    EXPECT_EQ(invoke(w.main, "plugin:window|monitor_from_point", "{x: -100000, y: -100000.5}"), "ok null");
    EXPECT_EQ(invoke(w.main, "plugin:window|monitor_from_point", "{x: 'a', y: 1}"),
              err_text("invalid args `x` for command `plugin:window|monitor_from_point`: invalid type: string, "
                       "expected a number"));

    // Another window by its label; a missing label.
    EXPECT_EQ(invoke(w.main, "plugin:window|inner_size", "{label: 'startup-error'}"),
              "ok " + base::write_json(gdk_facts(a, w.error).inner_size));
    // A label that names no window is an error, not null.
    EXPECT_EQ(invoke(w.main, "plugin:window|title", "{label: 'nope'}"), err_text("window not found: nope"));

    // The activity and the scene belong to mobile systems.
    EXPECT_EQ(invoke(w.main, "plugin:window|activity_name"), err_text("`activity_name` is only available on Android"));
    EXPECT_EQ(invoke(w.main, "plugin:window|scene_identifier"),
              err_text("`scene_identifier` is only available on iOS"));
  });
}

TEST(CommandFamilies, StateThemeAndPointerFollowTheToolkit) {
  with_windows([](App& a, Windows& w, const testing::PageServer&) {
    // A window that cannot be resized, has no frame and is hidden.
    ASSERT_TRUE(a.post_and_wait([&] {
      GtkWindow* window = GTK_WINDOW(w.error.core()->window);
      gtk_window_set_resizable(window, FALSE);
      gtk_window_set_decorated(window, FALSE);
      gtk_window_set_deletable(window, FALSE);
      gtk_widget_set_sensitive(GTK_WIDGET(window), FALSE);
    }));
    // is_maximizable is expected to follow is_resizable to false, while is_minimizable stays true.
    const std::vector<std::pair<std::string, std::string>> flags{
        {"is_resizable", "false"}, {"is_decorated", "false"},   {"is_closable", "false"},
        {"is_enabled", "false"},   {"is_maximizable", "false"}, {"is_minimizable", "true"},
    };
    for (const auto& [command, expected] : flags)
      EXPECT_EQ(invoke(w.main, "plugin:window|" + command, "{label: 'startup-error'}"), "ok " + expected) << command;
    // A window that cannot be resized is not maximized by the toggle.
    EXPECT_EQ(invoke(w.error, "plugin:window|internal_toggle_maximize"), "ok null");
    EXPECT_EQ(invoke(w.error, "plugin:window|is_maximized"), "ok false");
    ASSERT_TRUE(w.error.hide());
    EXPECT_EQ(invoke(w.main, "plugin:window|is_visible", "{label: 'startup-error'}"), "ok false");
    // For the hidden window, current_monitor is expected to equal the one "main" reports.
    EXPECT_EQ(invoke(w.main, "plugin:window|current_monitor", "{label: 'startup-error'}"),
              "ok " + base::write_json(gdk_facts(a, w.main).current));

    // The theme follows the desktop's preference.
    auto prefer_dark = [&](bool dark) {
      ASSERT_TRUE(a.post_and_wait([&] {
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", gboolean(dark), nullptr);
      }));
    };
    prefer_dark(false);
    EXPECT_EQ(invoke(w.main, "plugin:window|theme"), "ok \"light\"");
    prefer_dark(true);
    EXPECT_EQ(invoke(w.main, "plugin:window|theme"), "ok \"dark\"");
    prefer_dark(false);

    // The pointer where it was put.
    ASSERT_TRUE(a.post_and_wait([&] {
      GdkDisplay* display = gdk_display_get_default();
      GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
      gdk_device_warp(pointer, gdk_display_get_default_screen(display), 321, 123);
      gdk_display_flush(display);
    }));
    const int scale = gdk_facts(a, w.main).scale;
    // The expected position is in device pixels; with scale 2 it is (642, 246).
    const JsonValue expected = JsonObject{{"x", js_number(321.0 * scale)}, {"y", js_number(123.0 * scale)}};
    std::string last;
    // The move reaches the query asynchronously, so the answer is polled until it matches.
    EXPECT_TRUE(wait_until([&] {
      last = invoke(w.main, "plugin:window|cursor_position");
      return last == "ok " + base::write_json(expected);
    })) << last;
  });
}

TEST(CommandFamilies, WebviewsDeveloperToolsAndTheApplication) {
  with_windows([](App& a, Windows& w, const testing::PageServer&) {
    // One web view per window, each labelled like its window, in this order.
    EXPECT_EQ(ok_value(invoke(w.main, "plugin:webview|get_all_webviews")),
              JsonValue(JsonList{JsonObject{{"label", "main"}, {"windowLabel", "main"}},
                                 JsonObject{{"label", "startup-error"}, {"windowLabel", "startup-error"}}}));
    // Position and size together show the web view covering the window's whole client area.
    EXPECT_EQ(ok_value(invoke(w.main, "plugin:webview|webview_position")), position(0, 0));
    // The web view fills the window.
    EXPECT_EQ(ok_value(invoke(w.main, "plugin:webview|webview_size")), gdk_facts(a, w.main).inner_size);
    EXPECT_EQ(ok_value(invoke(w.main, "plugin:webview|webview_size", "{label: 'startup-error'}")),
              gdk_facts(a, w.error).inner_size);

    // Each toggle answers at once, and the open state is polled afterwards because the inspector
    // opens and closes asynchronously.
    EXPECT_EQ(invoke(w.main, "plugin:webview|internal_toggle_devtools"), "ok null");
    EXPECT_TRUE(wait_until([&] { return webview::devtools_open(w.main).value_or(false); }));
    EXPECT_EQ(invoke(w.main, "plugin:webview|internal_toggle_devtools"), "ok null");
    EXPECT_TRUE(wait_until([&] { return !webview::devtools_open(w.main).value_or(true); }));

    // The framework version is expected to be the WebKit version the process runs, written as
    // major.minor.micro.
    const std::string engine = std::to_string(webkit_get_major_version()) + "." +
                               std::to_string(webkit_get_minor_version()) + "." +
                               std::to_string(webkit_get_micro_version());
    const std::vector<std::pair<std::string, std::string>> app{
        {"name", "\"Velmora AI\""},
        {"version", "\"0.5.5\""},
        {"identifier", "\"ai.velmora.desktop\""},
        {"framework_version", json_string_literal(engine)},
        {"supports_multiple_windows", "true"},
    };
    for (const auto& [command, expected] : app)
      EXPECT_EQ(invoke(w.main, "plugin:app|" + command), "ok " + expected) << command;
    {
      // With APPIMAGE unset, bundle_type answers null; with it set, "appimage". The variable is
      // restored when each scope ends.
      ScopedEnv unpacked("APPIMAGE", std::nullopt);
      EXPECT_EQ(invoke(w.main, "plugin:app|bundle_type"), "ok null");
    }
    {
      ScopedEnv appimage("APPIMAGE", "/home/u/Velmora.AppImage");
      EXPECT_EQ(invoke(w.main, "plugin:app|bundle_type"), "ok \"appimage\"");
    }
    // Application event listeners of the page: kept, and removed once.
    EXPECT_EQ(invoke(w.main, "plugin:app|register_listener", "{event: 'back-button', handler: 4}"), "ok null");
    EXPECT_EQ(invoke(w.main, "plugin:app|remove_listener", "{event: 'back-button', channelId: 4}"), "ok null");
    EXPECT_EQ(invoke(w.main, "plugin:app|remove_listener", "{event: 'back-button', channelId: 4}"),
              err_text("no listener 4 of the event back-button in this page"));
  });
}

TEST(CommandFamilies, EventsTravelBetweenWindows) {
  with_windows([](App& a, Windows& w, const testing::PageServer&) {
    // Registers through the page's listen, keeps a list of received events in window.got, and
    // stores the returned unlisten function in window.stops under the event name. Passing
    // "undefined" for options means no target.
    auto listen = [&](const Window& win, const std::string& name, const std::string& options = "undefined") {
      const std::string quoted = json_string_literal(name);
      EXPECT_EQ(settle(win,
                       "(window.got = window.got || [], window.stops = window.stops || {}, "
                       "window.__VELMORA__.listen(" +
                           quoted + ", e => window.got.push(e), " + options + ").then(stop => { window.stops[" +
                           quoted + "] = stop; }))"),
                "ok null")
          << name;
    };
    // eval returns the JSON string of a JSON text, so wait_got parses once to get the inner text
    // it compares.
    auto got = [&](const Window& win) {
      return eval(win, "JSON.stringify((window.got || []).map(e => [e.event, e.payload]))");
    };
    auto wait_got = [&](const Window& win, const std::string& expected) {
      std::string seen;
      EXPECT_TRUE(wait_until([&] {
        auto value = base::parse_json(got(win));
        seen = value && value->is_string() ? value->as_string() : "?";
        return seen == expected;
      })) << seen;
    };

    // "main" hears "chat:update" and a targeted "only-main"; the error page hears "chat:update"
    // only.
    listen(w.main, "chat:update");
    listen(w.main, "only-main", "{target: {kind: 'WebviewWindow', label: 'main'}}");
    listen(w.error, "chat:update");

    // From the start-up error page to every listener, "main" included.
    EXPECT_EQ(invoke(w.error, "plugin:event|emit", "{event: 'chat:update', payload: {n: 1, text: 'é\"</script>'}}"),
              "ok null");
    wait_got(w.main, R"([["chat:update",{"n":1,"text":"é\"</script>"}]])");
    wait_got(w.error, R"([["chat:update",{"n":1,"text":"é\"</script>"}]])");

    // To one target: only listeners of that label (and of any target) hear it.
    EXPECT_EQ(settle(w.error, "window.__VELMORA__.emitTo('startup-error', 'only-main', 6)"), "ok null");
    EXPECT_EQ(settle(w.error, "window.__VELMORA__.emitTo('main', 'only-main', 7)"), "ok null");
    wait_got(w.main, R"([["chat:update",{"n":1,"text":"é\"</script>"}],["only-main",7]])");

    // Unlistened in "main": the next emission reaches only the other page.
    EXPECT_EQ(settle(w.main, "window.stops['chat:update']()"), "ok null");
    EXPECT_EQ(invoke(w.main, "plugin:event|emit", "{event: 'chat:update', payload: 2}"), "ok null");
    wait_got(w.error, R"([["chat:update",{"n":1,"text":"é\"</script>"}],["chat:update",2]])");
    // An AnyLabel target naming "main" reaches the targeted listener; with no payload the event
    // carries null.
    EXPECT_EQ(
        invoke(w.error, "plugin:event|emit_to", "{target: {kind: 'AnyLabel', label: 'main'}, event: 'only-main'}"),
        "ok null");
    wait_got(w.main, R"([["chat:update",{"n":1,"text":"é\"</script>"}],["only-main",7],["only-main",null]])");

    // The shell emits too.
    ASSERT_TRUE(emit_event(a, "chat:update", JsonValue(JsonList{3})));
    wait_got(w.error, R"([["chat:update",{"n":1,"text":"é\"</script>"}],["chat:update",2],["chat:update",[3]]])");

    // once: a single delivery.
    ASSERT_EQ(settle(w.error,
                     "(window.onceGot = [], window.__VELMORA__.once('ping', e => window.onceGot.push(e.payload))"
                     ".then(() => null))"),
              "ok null");
    // Two pings, then "sync". The test waits for "sync" to arrive before reading onceGot, which
    // must hold only the first ping.
    EXPECT_EQ(invoke(w.main, "plugin:event|emit", "{event: 'ping', payload: 1}"), "ok null");
    EXPECT_EQ(invoke(w.main, "plugin:event|emit", "{event: 'ping', payload: 2}"), "ok null");
    EXPECT_EQ(invoke(w.main, "plugin:event|emit", "{event: 'chat:update', payload: 'sync'}"), "ok null");
    wait_got(
        w.error,
        R"([["chat:update",{"n":1,"text":"é\"</script>"}],["chat:update",2],["chat:update",[3]],["chat:update","sync"]])");
    EXPECT_EQ(eval(w.error, "JSON.stringify(window.onceGot)"), "\"[1]\"");

    // Names and targets pages may not use.
    EXPECT_EQ(invoke(w.main, "plugin:event|emit", "{event: 'a b'}"),
              err_text("only alphanumeric, '-', '/', ':', '_' permitted for event names"));
    EXPECT_EQ(invoke(w.main, "plugin:event|listen", "{event: 'x', handler: 1, target: {kind: 'Window'}}"),
              err_text("invalid args `target` for command `plugin:event|listen`: the event target kind Window needs a "
                       "label"));
    EXPECT_EQ(invoke(w.main, "plugin:event|emit_to", "{event: 'x'}"),
              err_text("invalid args `target` for command `plugin:event|emit_to`: command plugin:event|emit_to missing "
                       "required key target"));
  });
}

TEST(CommandFamilies, ImagesLiveInThePagesResourceTable) {
  // The random seed gives the folder a per-run name; it is cleared first and removed after the
  // test.
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() /
      ("velmora-images-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  std::filesystem::remove_all(folder);
  // A directory and a text file, both named like PNG pictures, must both be refused by from_path.
  std::filesystem::create_directories(folder / "a-folder.png");
  std::ofstream(folder / "two.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(kTwoPixelPng.data()), std::streamsize(kTwoPixelPng.size()));
  std::ofstream(folder / "text.png") << "not a picture";
  with_windows([&](App&, Windows& w, const testing::PageServer& server) {
    // The 2x1 picture's pixels as RGBA bytes: eight numbers.
    const std::string pixels = "[255,0,0,255,0,0,255,128]";
    // An answer without a numeric id becomes "none", so the calls that use it fail visibly.
    auto rid_of = [](const std::string& answer) -> std::string {
      JsonValue v = ok_value(answer);
      return v.is_u64() ? std::to_string(v.as_u64()) : "none";
    };
    const std::string from_bytes =
        rid_of(invoke(w.main, "plugin:image|from_bytes", "{bytes: " + byte_list(kTwoPixelPng) + "}"));
    const std::string from_path = rid_of(
        invoke(w.main, "plugin:image|from_path", "{path: " + json_string_literal((folder / "two.png").string()) + "}"));
    const std::string made = rid_of(invoke(w.main, "plugin:image|new", "{rgba: [1,2,3,4], width: 1, height: 1}"));
    // The same picture loaded twice gets two different resource ids.
    EXPECT_NE(from_bytes, from_path);
    for (const auto& rid : {from_bytes, from_path}) {
      EXPECT_EQ(invoke(w.main, "plugin:image|size", "{rid: " + rid + "}"), "ok {\"height\":1,\"width\":2}");
      EXPECT_EQ(invoke(w.main, "plugin:image|rgba", "{rid: " + rid + "}"), "ok " + pixels);
    }
    EXPECT_EQ(invoke(w.main, "plugin:image|rgba", "{rid: " + made + "}"), "ok [1,2,3,4]");

    // 1x1 needs 1*1*4 = 4 bytes, so three are refused; 256 does not fit in a byte; height is
    // required.
    const std::vector<std::pair<std::string, std::string>> refused{
        {"{rgba: [1,2,3], width: 1, height: 1}", "the RGBA data has 3 bytes, a 1x1 image has 4"},
        {"{rgba: [256,0,0,0], width: 1, height: 1}",
         "invalid args `rgba` for command `plugin:image|new`: expected bytes: whole numbers from 0 to 255"},
        {"{rgba: [], width: 1}",
         "invalid args `height` for command `plugin:image|new`: command plugin:image|new "
         "missing required key height"},
    };
    for (const auto& [args, text] : refused)
      EXPECT_EQ(invoke(w.main, "plugin:image|new", args), err_text(text)) << args;
    EXPECT_TRUE(
        invoke(w.main, "plugin:image|from_bytes", "{bytes: [1,2,3]}").starts_with("err \"cannot decode the image"));
    // Only PNG and ICO pictures are read, and a picture's size is checked
    // before its pixels: a BMP whose header asks the system's loader for
    // 3.5 GiB, a PNG that claims a gigabyte of pixels.
    EXPECT_EQ(invoke(w.main, "plugin:image|from_bytes", "{bytes: " + byte_list(velmora::testing::greedy_bmp()) + "}"),
              err_text("cannot decode the image: only PNG and ICO pictures are accepted"));
    // Each side equals the 16384 limit, but 16384 * 16384 = 268435456 pixels exceeds the 16777216
    // total, so the header alone refuses it.
    EXPECT_EQ(invoke(w.main, "plugin:image|from_bytes",
                     "{bytes: " + byte_list(velmora::testing::png_start(16384, 16384, 0xa9c81084)) + "}"),
              err_text("the image is 16384 x 16384 pixels; an image may have at most 16384 pixels on a side and "
                       "16777216 in all"));
    for (const char* name : {"text.png", "a-folder.png", "missing.png"})
      EXPECT_TRUE(
          invoke(w.main, "plugin:image|from_path", "{path: " + json_string_literal((folder / name).string()) + "}")
              .starts_with("err "))
          << name;

    // Released once; then the id names nothing.
    EXPECT_EQ(invoke(w.main, "plugin:resources|close", "{rid: " + made + "}"), "ok null");
    EXPECT_EQ(invoke(w.main, "plugin:image|size", "{rid: " + made + "}"),
              err_text("resource id " + made + " is not held by this page"));
    EXPECT_EQ(invoke(w.main, "plugin:resources|close", "{rid: " + made + "}"),
              err_text("resource id " + made + " is not held by this page"));
    // Another page cannot reach the resources of "main".
    EXPECT_EQ(invoke(w.error, "plugin:image|size", "{rid: " + from_bytes + "}"),
              err_text("resource id " + from_bytes + " is not held by this page"));

    // A window that goes away releases its page's table.
    EXPECT_TRUE(invoke(w.error, "plugin:image|new", "{rgba: [0,0,0,0], width: 1, height: 1}").starts_with("ok "));
    // The page's resource table is watched through a weak pointer; destroying the window must
    // release it.
    std::weak_ptr<ResourceTable> error_table = webview::existing_page_state<ResourceTable>(w.error);
    ASSERT_FALSE(error_table.expired());
    ASSERT_TRUE(w.error.destroy());
    EXPECT_TRUE(wait_until([&] { return error_table.expired(); }));

    // So does a page that another document replaces.
    std::weak_ptr<ResourceTable> main_table = webview::existing_page_state<ResourceTable>(w.main);
    ASSERT_FALSE(main_table.expired());
    ASSERT_TRUE(w.main.navigate(server.url("/next")));
    ASSERT_TRUE(page_ready(w.main, server.url("/next")));
    EXPECT_TRUE(wait_until([&] { return main_table.expired(); }));
    EXPECT_EQ(invoke(w.main, "plugin:image|size", "{rid: " + from_path + "}"),
              err_text("resource id " + from_path + " is not held by this page"));
  });
  std::filesystem::remove_all(folder);
}

TEST(CommandFamilies, PathsFromThePage) {
  // HOME holds non-ASCII text, XDG_DATA_HOME is unset so the data folder falls back under
  // HOME/.local/share, and XDG_CACHE_HOME is set.
  ScopedEnv env;
  env.set("HOME", "/home/проба");
  env.set("XDG_DATA_HOME", std::nullopt);
  env.set("XDG_CACHE_HOME", "/var/cache/u");
  with_windows([](App&, Windows& w, const testing::PageServer&) {
    // Relative segments are resolved ('x/../y.txt' ends as 'y.txt'). An unknown base folder, a
    // non-list `paths`, a path with no last part and a name with no extension are errors. Note
    // that extname answers without the dot.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases{
        {"resolve_directory", "{directory: 14}", "ok \"/home/проба/.local/share/ai.velmora.desktop\""},
        {"resolve_directory", "{directory: 16, path: 'x/../y.txt'}", "ok \"/var/cache/u/ai.velmora.desktop/y.txt\""},
        {"resolve_directory", "{directory: 21, path: ''}", "ok \"/home/проба\""},
        {"resolve_directory", "{directory: 99}",
         err_text("invalid args `directory` for command `plugin:path|resolve_directory`: unknown base folder 99")},
        {"join", "{paths: ['a', 'b/../c', 'd.txt']}", "ok \"a/c/d.txt\""},
        {"join", "{paths: 'a'}",
         err_text("invalid args `paths` for command `plugin:path|join`: invalid type: string, expected a sequence")},
        {"normalize", "{path: '/a/./b//..'}", "ok \"/a\""},
        {"resolve", "{paths: ['/x', 'y', '..', 'z']}", "ok \"/x/z\""},
        {"dirname", "{path: '/a/b.txt'}", "ok \"/a\""},
        {"basename", "{path: '/a/b.txt', ext: '.txt'}", "ok \"b\""},
        {"basename", "{path: '/'}", err_text("the path has no last part: \"/\"")},
        {"extname", "{path: '/a/b.txt'}", "ok \"txt\""},
        {"extname", "{path: '/a/b'}", err_text("the path has no extension: \"/a/b\"")},
        {"is_absolute", "{path: 'a/b'}", "ok false"},
    };
    for (const auto& [command, args, expected] : cases)
      EXPECT_EQ(invoke(w.main, "plugin:path|" + command, args), expected) << command << " " << args;
  });
}

// One command of each family, with arguments it would take.
const std::vector<std::pair<std::string, std::string>> kOnePerFamily{
    {"plugin:window|scale_factor", "{}"},
    {"plugin:webview|webview_size", "{}"},
    {"plugin:event|listen", "{event: 'x', handler: 1}"},
    {"plugin:event|emit", "{event: 'x'}"},
    {"plugin:app|framework_version", "{}"},
    {"plugin:path|join", "{paths: ['a']}"},
    {"plugin:image|new", "{rgba: [0,0,0,0], width: 1, height: 1}"},
    {"plugin:resources|close", "{rid: 1}"},
    {"plugin:menu|new", "{kind: 'Menu', options: {items: []}}"},
    {"plugin:tray|new", "{options: {id: 'refused'}}"},
    {"plugin:tray|get_by_id", "{id: 'refused'}"},
};

TEST(CommandFamilies, APopoutAndALocalhostPageAreRefusedEveryFamily) {
  with_windows([](App& a, Windows& w, const testing::PageServer& server) {
    // A pop-out of the backend's page: it shares the page's origin and its
    // engine scripts, but gets no helper and no grant.
    ASSERT_TRUE(
        w.main.eval("window.p0 = window.open('about:blank'); window.p0.document.write('<p>pop</p>');"
                    "window.p0.document.close();"));
    ASSERT_TRUE(wait_until([&] { return a.get_window("workspace-popout-0").has_value(); }));
    Window popout = *a.get_window("workspace-popout-0");
    // kCallHelper is installed for the calls below, while the page-side helper __VELMORA__ is
    // absent.
    ASSERT_EQ(eval(popout, kCallHelper + "typeof window.__VELMORA__"), "\"undefined\"");
    // Each command name doubles as the call's key, so every answer is read under its own key.
    for (const auto& [command, args] : kOnePerFamily) {
      ASSERT_EQ(eval(popout, "window.call(" + json_string_literal(command) + ", " + json_string_literal(command) +
                                 ", " + args + "); true"),
                "true");
      EXPECT_EQ(call_result(popout, command), err_text("Command " + command + " not allowed by ACL"));
    }
    // The pop-out on a page of the backend's own origin: still no helper.
    ASSERT_TRUE(w.main.eval("window.p0.location = " + json_string_literal(server.url("/inside")) + ";"));
    ASSERT_TRUE(page_ready(popout, server.url("/inside")));
    EXPECT_EQ(eval(popout, "typeof window.__VELMORA__"), "\"undefined\"");

    // "main" on the same server by the name localhost: the helper is there,
    // the grant is not.
    const std::string localhost = "http://localhost:" + std::to_string(server.port()) + "/";
    ASSERT_TRUE(w.main.navigate(localhost));
    ASSERT_TRUE(page_ready(w.main, localhost));
    ASSERT_TRUE(wait_until([&] { return eval(w.main, "typeof window.__VELMORA__") == "\"object\""; }));
    for (const auto& [command, args] : kOnePerFamily)
      EXPECT_EQ(invoke(w.main, command, args), err_text("Command " + command + " not allowed by ACL"));
  });
}

}  // namespace
}  // namespace velmora::shell
