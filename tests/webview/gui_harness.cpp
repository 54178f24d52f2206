#include "gui_harness.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace velmora::webview::gui {

AppSettings test_settings() {
  AppSettings settings;
  settings.name = "Velmora test";
  settings.identifier = "ai.velmora.test";
  settings.ephemeral = true;
  return settings;
}

int run_with_body(App& app, std::function<void(App&)> body, std::function<void(App&, RunEvent&)> on_event) {
  std::thread worker;
  int code = app.run(
      [&](App& a) {
        worker = std::thread([a, body] {
          App copy = a;
          body(copy);
          (void)copy.request_exit(0);
        });
      },
      [&](App& a, RunEvent& e) {
        if (on_event) on_event(a, e);
        // The loop must outlive the body even when its windows go away.
        if (e.kind() == RunEvent::Kind::ExitRequested && !e.exit_code()) e.prevent();
      });
  if (worker.joinable()) worker.join();
  return code;
}

}  // namespace velmora::webview::gui
