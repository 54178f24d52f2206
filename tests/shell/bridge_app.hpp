#pragma once
// The application as the page tests start it: the compiled context, the
// command bridge with the shell's commands, and helpers that turn the loop
// and ask the pages.

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/json/reader.hpp"
#include "context/app_settings.hpp"
#include "context/context.hpp"
#include "fixtures/page_eval.hpp"
#include "fixtures/wait.hpp"
#include "shell/builtin_commands.hpp"
#include "shell/command_bridge.hpp"
#include "shell/windows.hpp"
#include "webview/app.hpp"

namespace velmora::shell::testing {

using velmora::testing::eval;
using velmora::testing::wait_until;

// A page-side helper: window.call(key, command, args[, contentType]) stores
// "ok <JSON result>" or "err <JSON error>" in window.calls[key].
inline const std::string kCallHelper =
    "window.calls = window.calls || {};"
    "window.call = (key, command, args, type) => fetch('ipc://localhost/' + command, {method: 'POST',"
    "  headers: {'Content-Type': type || 'application/json'},"
    "  body: typeof args === 'string' ? args : JSON.stringify(args)})"
    " .then(r => r.json().then(v => (r.ok ? 'ok ' : 'err ') + JSON.stringify(v)))"
    " .then(t => { window.calls[key] = t; }, e => { window.calls[key] = 'failed ' + e; });";

// The page's answer to call `key`.
inline std::string call_result(const webview::Window& w, const std::string& key) {
  std::string out;
  wait_until([&] {
    auto v = w.evaluate("window.calls && window.calls[" + json_string_literal(key) + "] || null");
    if (!v || *v == "null") return false;
    auto parsed = base::parse_json(*v);
    out = parsed && parsed->is_string() ? parsed->as_string() : *v;
    return true;
  });
  return out;
}

inline bool page_ready(const webview::Window& w, const std::string& url) {
  return wait_until([&] {
    return eval(w, "document.readyState === 'complete' && location.href === " + json_string_literal(url)) == "true";
  });
}

inline webview::App make_bridge_app() {
  auto context = context::create_context_on_thread(context::frontend_assets());
  if (!context) throw std::runtime_error(context.error());
  auto shared = std::make_shared<const context::ApplicationContext>(std::move(*context));
  auto settings = context::app_settings(shared);
  settings.ephemeral = true;
  auto app = webview::App::create(std::move(settings));
  if (!app) throw std::runtime_error(app.error());
  auto installed = install_command_bridge(
      *app, shared->authority,
      desktop_command_handlers(
          {shared->package.name, context::to_string(shared->package.version), shared->configuration.identifier}));
  if (!installed) throw std::runtime_error(installed.error());
  return *app;
}

// Runs `setup` on the main thread, then `body` on a worker thread while the
// loop turns; run events go to `on_event` first. Exit requests without a
// code are held back, so the body decides when the loop ends.
inline void run_app(webview::App& app, std::function<void(webview::App&)> setup,
                    std::function<void(webview::App&)> body,
                    std::function<void(webview::App&, webview::RunEvent&)> on_event = nullptr) {
  std::thread worker;
  app.run(
      [&](webview::App& a) {
        if (setup) setup(a);
        worker = std::thread([a, body] {
          webview::App copy = a;
          body(copy);
          (void)copy.request_exit(0);
        });
      },
      [&](webview::App& a, webview::RunEvent& e) {
        if (on_event) on_event(a, e);
        if (e.kind() == webview::RunEvent::Kind::ExitRequested && !e.exit_code()) e.prevent();
      });
  if (worker.joinable()) worker.join();
}

}  // namespace velmora::shell::testing
