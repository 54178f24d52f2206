/*
 * Builds test applications that serve pages from an in-memory map, and drives GUI tests against
 * them. run_with_body runs the application's loop on the calling thread. Once the loop calls its
 * start callback, it runs the test body on a worker thread with its own App copy, then asks the
 * loop to exit with 0. wait_for_script polls page evaluation until the page has loaded and the
 * script's JSON matches.
 */
#include "gui_harness.hpp"

#include <thread>

namespace velmora::webview::gui {

AppSettings test_settings(std::map<std::string, std::string> pages) {
  AppSettings settings;
  settings.name = "Velmora test";
  settings.identifier = "ai.velmora.test";
  settings.ephemeral = true;
  settings.assets = [pages =
                         std::move(pages)](std::string_view key) -> Result<std::optional<std::vector<std::uint8_t>>> {
    auto it = pages.find(std::string(key));
    if (it == pages.end()) return std::nullopt;
    // The value "<damaged>" turns a found key into a read failure, so tests can see how a failing
    // asset is served.
    if (it->second == "<damaged>") return fail("damaged stream");
    return std::vector<std::uint8_t>(it->second.begin(), it->second.end());
  };
  return settings;
}

int run_with_body(App& app, std::function<void(App&)> body, std::function<void(App&, RunEvent&)> on_event) {
  std::thread worker;
  int code = app.run(
      [&](App& a) {
        // `a` and `body` are captured by value, so the worker owns its copies after the start
        // callback returns.
        worker = std::thread([a, body] {
          App copy = a;
          body(copy);
          (void)copy.request_exit(0);
        });
      },
      [&](App& a, RunEvent& e) {
        if (on_event) on_event(a, e);
        if (e.kind() == RunEvent::Kind::ExitRequested && !e.exit_code()) e.prevent();
      });
  // `worker` stays unjoinable if the loop never reached its start callback. Otherwise it is joined
  // only after the loop has returned.
  if (worker.joinable()) worker.join();
  return code;
}

bool wait_for_script(const Window& window, const std::string& script, const std::string& expected,
                     std::chrono::milliseconds timeout) {
  return wait_until(
      [&] {
        // The first document of a new web view is an empty one; wait for
        // the page it was opened on.
        auto ready = window.evaluate("document.readyState === 'complete' && location.href !== 'about:blank'");
        // A failed evaluation counts as not ready, so the wait keeps polling rather than ending
        // early.
        if (!ready || *ready != "true") return false;
        auto value = window.evaluate(script);
        return value && *value == expected;
      },
      timeout);
}

}  // namespace velmora::webview::gui
