/*
 * Serves one HTML page from an in-memory asset callback, opens a window, waits a fixed two seconds
 * for it to load, and checks that a script reads the Cyrillic body text back.
 */
#include <gtest/gtest.h>

#include "gui_harness.hpp"

using namespace velmora::webview;

TEST(Smoke, PageRendersAndScriptRuns) {
  auto settings = gui::test_settings();
  settings.assets = [](std::string_view key) -> velmora::Result<std::optional<std::vector<std::uint8_t>>> {
    if (key != "/index.html") return std::nullopt;
    std::string html = "<!doctype html><title>T</title><body>Привет</body>";
    return std::vector<std::uint8_t>(html.begin(), html.end());
  };
  auto app = App::create(settings);
  ASSERT_TRUE(app) << app.error();
  gui::run_with_body(*app, [](App& a) {
    WindowSettings ws;
    ws.label = "main";
    auto w = a.create_window(ws);
    ASSERT_TRUE(w) << w.error();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    auto r = w->evaluate("document.body.textContent");
    ASSERT_TRUE(r) << r.error();
    // The script result comes back JSON-encoded, hence the quotes around the text.
    EXPECT_EQ(*r, "\"Привет\"");
  });
}
