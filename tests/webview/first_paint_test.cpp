// A window shown only once its page has been painted: the paint is reported
// while the window is still hidden, and the page is then on screen at the
// window's size.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gui_harness.hpp"

namespace velmora::webview {
namespace {

const std::map<std::string, std::string> kPages{
    {"/splash.html",
     "<!doctype html><meta charset=utf-8><title>splash</title>"
     "<body style='margin:0;background:#1b2230'><p id=p>Загрузка</p></body>"},
    // Busy for eight seconds once loaded: no animation frame, no answer.
    {"/busy.html",
     "<!doctype html><meta charset=utf-8><title>busy</title><body>"
     "<script>addEventListener('load', () => setTimeout(() => { const end = Date.now() + 8000;"
     " while (Date.now() < end) {} }, 0));</script></body>"},
};

// What the first-paint hook saw, in order.
struct PaintLog {
  std::mutex m;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard lock(m);
    events.push_back(std::move(e));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(m);
    return events;
  }
};

WindowSettings hidden_window(const std::string& label, WebviewUrl url, PaintLog& log) {
  WindowSettings settings{.label = label, .url = std::move(url), .inner_size = Size{640, 420}, .visible = false};
  settings.hooks.first_paint = [&log](Window& w) {
    auto visible = w.is_visible();
    log.add(w.label() + (visible && !*visible ? " painted while hidden" : " painted while shown"));
  };
  return settings;
}

TEST(FirstPaint, AWindowIsShownOnlyAfterItsPageHasBeenPainted) {
  auto app = App::create(gui::test_settings(kPages));
  ASSERT_TRUE(app) << app.error();
  PaintLog log;
  gui::run_with_body(*app, [&](App& a) {
    // Patient for as long as any wait of a test: on a busy machine the paint
    // may come later than a window would wait for it.
    WindowSettings settings = hidden_window("main", WebviewUrl::app("splash.html"), log);
    settings.paint_patience = gui::kPatience;
    auto w = a.create_window(std::move(settings));
    ASSERT_TRUE(w) << w.error();
    EXPECT_EQ(w->is_visible(), false);
    ASSERT_TRUE(w->show_when_painted());
    ASSERT_TRUE(gui::wait_until([&] { return w->is_visible() == true; }));
    EXPECT_EQ(log.get(), std::vector<std::string>{"main painted while hidden"});
    // The page is in the window, visible to itself, laid out at the
    // window's size.
    EXPECT_TRUE(gui::wait_for_script(*w, "[document.visibilityState, innerWidth, innerHeight, p.textContent]",
                                     "[\"visible\",640,420,\"Загрузка\"]"));

    // Asked again, it is shown at once and the paint is not reported again.
    ASSERT_TRUE(w->hide());
    ASSERT_TRUE(w->show_when_painted());
    EXPECT_EQ(w->is_visible(), true);
    ASSERT_TRUE(w->navigate("velmora://localhost/splash.html?again"));
    EXPECT_TRUE(gui::wait_for_script(*w, "location.search", "\"?again\""));
    EXPECT_EQ(log.get().size(), 1u);
  });
}

// A window made to paint off screen from the start paints while nobody has
// asked to show it, reports nothing until asked, and is then shown at once.
TEST(FirstPaint, AWindowPaintedOffScreenAheadIsShownAtOnceWhenAsked) {
  auto app = App::create(gui::test_settings(kPages));
  ASSERT_TRUE(app) << app.error();
  PaintLog log;
  gui::run_with_body(*app, [&](App& a) {
    WindowSettings settings = hidden_window("main", WebviewUrl::app("splash.html"), log);
    settings.paint_off_screen = true;
    std::atomic<bool> loaded{false};
    settings.hooks.page_load = [&loaded](Window&, const PageLoadEvent& e) {
      if (e.kind == PageLoadEvent::Kind::Finished) loaded = true;
    };
    auto w = a.create_window(std::move(settings));
    ASSERT_TRUE(w) << w.error();
    // The window asks its page for a painted frame as it learns of the load:
    // frames asked for after that come, and are answered, after its own.
    // Animation frames run only where the page is painted.
    ASSERT_TRUE(gui::wait_until([&] { return loaded.load(); }));
    ASSERT_TRUE(gui::wait_for_script(
        *w, "requestAnimationFrame(() => requestAnimationFrame(() => window.framed = innerWidth)); true", "true"));
    EXPECT_TRUE(gui::wait_for_script(*w, "window.framed ?? null", "640"));
    EXPECT_EQ(w->is_visible(), false);
    EXPECT_TRUE(log.get().empty());

    ASSERT_TRUE(w->show_when_painted());
    EXPECT_EQ(w->is_visible(), true);
    EXPECT_EQ(log.get(), std::vector<std::string>{"main painted while hidden"});
    EXPECT_TRUE(gui::wait_for_script(*w, "[document.visibilityState, p.textContent]", "[\"visible\",\"Загрузка\"]"));
  });
}

TEST(FirstPaint, APageThatCannotLoadIsShownAsItIs) {
  auto app = App::create(gui::test_settings(kPages));
  ASSERT_TRUE(app) << app.error();
  PaintLog log;
  gui::run_with_body(*app, [&](App& a) {
    // Port 1 on the loopback address refuses every connection.
    auto w = a.create_window(hidden_window("main", WebviewUrl::external("http://127.0.0.1:1/"), log));
    ASSERT_TRUE(w) << w.error();
    ASSERT_TRUE(w->show_when_painted());
    EXPECT_TRUE(gui::wait_until([&] { return w->is_visible() == true; }));
  });
}

// A page that does not paint for a long time does not keep the window off
// screen; its paint is still reported once it comes.
TEST(FirstPaint, APageThatDoesNotPaintIsShownAfterAWhile) {
  auto app = App::create(gui::test_settings(kPages));
  ASSERT_TRUE(app) << app.error();
  PaintLog log;
  gui::run_with_body(*app, [&](App& a) {
    auto w = a.create_window(hidden_window("main", WebviewUrl::app("busy.html"), log));
    ASSERT_TRUE(w) << w.error();
    ASSERT_TRUE(w->show_when_painted());
    EXPECT_TRUE(gui::wait_until([&] { return w->is_visible() == true; }));
    EXPECT_TRUE(gui::wait_until([&] { return !log.get().empty(); }));
    EXPECT_EQ(log.get(), std::vector<std::string>{"main painted while shown"});
  });
}

TEST(FirstPaint, AWindowDestroyedWhileWaitingGoesCleanly) {
  auto app = App::create(gui::test_settings(kPages));
  ASSERT_TRUE(app) << app.error();
  PaintLog log;
  gui::run_with_body(*app, [&](App& a) {
    auto w = a.create_window(hidden_window("main", WebviewUrl::app("splash.html"), log));
    ASSERT_TRUE(w) << w.error();
    ASSERT_TRUE(w->show_when_painted());
    ASSERT_TRUE(w->destroy());
    EXPECT_TRUE(gui::wait_until([&] { return !a.get_window("main").has_value(); }));
    EXPECT_FALSE(w->show_when_painted());
    // Another window with the label works as ever.
    auto again = a.create_window(hidden_window("main", WebviewUrl::app("splash.html"), log));
    ASSERT_TRUE(again) << again.error();
    ASSERT_TRUE(again->show_when_painted());
    EXPECT_TRUE(gui::wait_until([&] { return again->is_visible() == true; }));
  });
}

}  // namespace
}  // namespace velmora::webview
