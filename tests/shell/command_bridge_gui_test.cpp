// Pages calling the shell through the command bridge: the question
// notification end to end (a fake notification service on a private bus),
// and the calls that the authority refuses by window and by origin.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "base/json/reader.hpp"
#include "bridge_app.hpp"
#include "page_fixtures.hpp"
#include "scoped_env.hpp"
#include "shell/question_notifications.hpp"
#include "shell/windows.hpp"

namespace velmora::shell {
namespace {

using webview::App;
using webview::RunEvent;
using webview::WebviewUrl;
using webview::Window;
using webview::WindowSettings;

using testing::call_result;
using testing::eval;
using testing::kCallHelper;
using testing::page_ready;
using testing::wait_until;

// Fixture for tests that drive real windows. Each test builds the bridge application, opens
// windows whose pages carry the page-side call helper, and runs its body on the worker thread that
// run_app starts, so the main loop keeps turning while the body waits on pages.
class CommandBridge : public ::testing::Test {
 protected:
  // The application from make_bridge_app, plus a "frame" scheme. That scheme serves a page whose
  // origin differs from every page the tests grant, and the refusal test loads it as an iframe.
  App make_app() {
    App app = testing::make_bridge_app();
    // A frame of another origin inside a granted page calls with its own
    // origin.
    (void)app.register_scheme("frame", [](const webview::SchemeRequest&, webview::SchemeResponder responder) {
      // The frame's script calls notify_question with valid arguments and sends "ok …", "err …" or
      // "failed …" to its parent by postMessage. The parent page is of another origin, so it
      // cannot read the frame's globals; the message is its only way to learn the answer.
      const std::string page =
          "<!doctype html><script>fetch('ipc://localhost/notify_question', {method: 'POST',"
          " headers: {'Content-Type': 'application/json'},"
          " body: JSON.stringify({title: 't', body: 'b', conversationId: 'c'})})"
          ".then(r => r.json().then(v => (r.ok ? 'ok ' : 'err ') + JSON.stringify(v)))"
          ".then(t => parent.postMessage(t, '*'), e => parent.postMessage('failed ' + e, '*'))</script>";
      webview::SchemeResponse response;
      // An HTML content type makes the engine render the body as a document and run its script.
      response.content_type = "text/html; charset=utf-8";
      response.body.assign(page.begin(), page.end());
      responder.respond(response);
    });
    return app;
  }

  // No setup hook. run_app asks to exit with code 0 once the body returns, and it holds back exit
  // requests without a code, so windows closing during the body do not end the loop.
  void run(App& app, std::function<void(App&)> body) { testing::run_app(app, nullptr, std::move(body)); }

  // Creates the window, waits until its document is complete at the expected address, then
  // installs kCallHelper. A failed creation throws, which leaves the body at once.
  Window open(App& app, const std::string& label, WebviewUrl url) {
    WindowSettings settings{.label = label, .url = url};
    auto w = app.create_window(std::move(settings));
    if (!w) throw std::runtime_error(w.error());
    std::string href = url.kind == WebviewUrl::Kind::App ? "velmora://localhost/" + url.value : url.value;
    EXPECT_TRUE(page_ready(*w, href)) << href;
    // kCallHelper ends in a statement, so the appended "true" becomes the script's value, and
    // seeing it shows the helper ran without throwing.
    EXPECT_EQ(eval(*w, kCallHelper + "true"), "true");
    return *w;
  }
};

TEST_F(CommandBridge, AQuestionFromTheBackendPageIsShownAndAClickHandsTheConversationBack) {
  // The fake service listens on a bus of its own, and ScopedEnv points DBUS_SESSION_BUS_ADDRESS at
  // it for this test's lifetime, so the shell's notifications reach the fake rather than the
  // desktop's service.
  testing::FakeNotifications service;
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", service.address());
  testing::PageServer server;
  App app = make_app();
  // A conversation id holding a quote, a backslash, a newline, a tab, non-ASCII text and
  // "</script>". It must come back to the page's hook unchanged after every encoding step on the
  // way out and back.
  const std::string conversation = "c-\"7\"\\\n\t é</script>";
  run(app, [&](App& a) {
    Window main = open(a, "main", WebviewUrl::external(server.url("/chat?x=1")));
    // The page's click hook, onToastClick, appends each id it receives to window.clicked, so the
    // test can count deliveries and compare their values.
    ASSERT_EQ(eval(main, "window.onToastClick = id => { window.clicked = (window.clicked || []).concat([id]); }; true"),
              "true");
    // Hidden first, so the test can see that the click shows "main" again.
    ASSERT_TRUE(main.hide());
    ASSERT_EQ(eval(main,
                   "window.call('q', 'notify_question', {title: 'Вопрос <b>&amp;', body: 'Нужен ответ \"да\"',"
                   " conversationId: " +
                       json_string_literal(conversation) + "}); true"),
              "true");
    // notify_question answers null on success; the helper writes that as "ok null".
    EXPECT_EQ(call_result(main, "q"), "ok null");
    // The service's line reaches the test on a reader thread of its own,
    // after the call may have been answered.
    ASSERT_TRUE(wait_until([&] { return !service.notifications().empty(); }));
    auto shown = service.notifications();
    ASSERT_EQ(shown.size(), 1u);
    auto record = base::parse_json(shown[0]);
    ASSERT_TRUE(record && record->is_object()) << shown[0];
    EXPECT_EQ(record->find("summary")->as_string(), "Вопрос <b>&amp;");
    EXPECT_EQ(record->find("body")->as_string(), "Нужен ответ \"да\"");
    // The application's own identifier, whatever folder the executable
    // runs from (this test's lies below a build folder).
    EXPECT_EQ(record->find("app")->as_string(), "ai.velmora.desktop");
    // The id the service gave the notification; the invocations below address it.
    const unsigned id = unsigned(record->find("id")->as_u64());

    // Another action than the default one, and another id, do nothing.
    service.invoke(id, "other");
    service.invoke(id + 100);
    service.invoke(id);
    ASSERT_TRUE(wait_until([&] { return eval(main, "(window.clicked || []).length") == "1"; }));
    EXPECT_EQ(eval(main, "window.clicked[0]"), json_string_literal(conversation));
    // Besides calling the hook, the click makes "main" visible again.
    EXPECT_TRUE(wait_until([&] { return main.is_visible().value_or(false); }));

    // Each activation runs the whole sequence again.
    service.invoke(id);
    ASSERT_TRUE(wait_until([&] { return eval(main, "window.clicked.length") == "2"; }));
    // Once the service has closed it, the notification is gone for good: the
    // bus brings the program the service's signals in the order sent.
    service.close(id);
    ASSERT_TRUE(service.notifications().size() == 1u);
    // An invocation after the close must do nothing. A missing effect cannot be awaited, so the
    // test sleeps for a fixed half second and then checks that the count is still two.
    service.invoke(id);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(eval(main, "window.clicked.length"), "2");

    // A page without the hook: the click still brings "main" back.
    ASSERT_TRUE(main.navigate(server.url("/other")));
    ASSERT_TRUE(page_ready(main, server.url("/other")));
    ASSERT_EQ(eval(main, kCallHelper +
                             "window.call('r', 'notify_question', {title: '', body: '', conversationId: ''}); true"),
              "true");
    // Empty title, body and conversation id are accepted and still produce a notification, the
    // second one the service shows.
    EXPECT_EQ(call_result(main, "r"), "ok null");
    ASSERT_TRUE(wait_until([&] { return service.notifications().size() == 2u; }));
    auto second = base::parse_json(service.notifications()[1]);
    ASSERT_TRUE(main.hide());
    // Invoking the second notification while "main" is hidden brings the window back, even though
    // there is no hook to call.
    service.invoke(unsigned(second->find("id")->as_u64()));
    EXPECT_TRUE(wait_until([&] { return main.is_visible().value_or(false); }));
  });
}

TEST_F(CommandBridge, MarkupCharactersReachAServiceThatReadsMarkupEscaped) {
  // With "--markup" the fake service reads bodies as markup. The expected record shows the body
  // escaped ("<b>x</b> & 'y'" becomes "&lt;b&gt;x&lt;/b&gt; &amp; &apos;y&apos;") while the
  // summary passes unchanged.
  testing::FakeNotifications service({"--markup"});
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", service.address());
  App app = make_app();
  run(app, [&](App& a) {
    // The application's own splash page is also allowed to call notify_question.
    Window main = open(a, "main", WebviewUrl::app("splash.html"));
    ASSERT_EQ(eval(main,
                   "window.call('q', 'notify_question', {title: 'a <i>b</i>', body: '<b>x</b> & \\'y\\'',"
                   " conversationId: 'c'}); true"),
              "true");
    EXPECT_EQ(call_result(main, "q"), "ok null");
    ASSERT_TRUE(wait_until([&] { return !service.notifications().empty(); }));
    auto shown = service.notifications();
    ASSERT_EQ(shown.size(), 1u);
    auto record = base::parse_json(shown[0]);
    EXPECT_EQ(record->find("summary")->as_string(), "a <i>b</i>");
    EXPECT_EQ(record->find("body")->as_string(), "&lt;b&gt;x&lt;/b&gt; &amp; &apos;y&apos;");
  });
}

TEST_F(CommandBridge, CallsFromOtherWindowsAndOriginsAreRefusedBeforeAnythingRuns) {
  testing::FakeNotifications service;
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", service.address());
  testing::PageServer server;
  App app = make_app();
  // The answer for a command the authority refuses; eval and call_result hand it back in this
  // form.
  const std::string refused = "err \"Command notify_question not allowed by ACL\"";
  const std::string args = "{title: 't', body: 'b', conversationId: 'c'}";
  run(app, [&](App& a) {
    struct Case {
      std::string label;
      WebviewUrl url;
      std::string command;
      std::string expected;
    };
    // Refused: "main" and "startup-error" on the server's other origin, the labels "other" and
    // "workspace-popout-0" on the granted origin, and two commands "main" is not granted.
    // Answered: app queries whose values come from the package data make_bridge_app passes to the
    // handlers.
    const std::vector<Case> cases{
        {"main", WebviewUrl::external(server.other_url("/")), "notify_question", refused},
        {"startup-error", WebviewUrl::external(server.other_url("/")), "notify_question", refused},
        {"other", WebviewUrl::external(server.url("/")), "notify_question", refused},
        {"workspace-popout-0", WebviewUrl::external(server.url("/")), "notify_question", refused},
        {"main", WebviewUrl::external(server.url("/")), "plugin:window|set_title",
         "err \"Command plugin:window|set_title not allowed by ACL\""},
        {"main", WebviewUrl::external(server.url("/")), "plugin:window-state|save_window_state",
         "err \"Command plugin:window-state|save_window_state not allowed by ACL\""},
        // Granted, and answered.
        {"startup-error", WebviewUrl::app("startup-error.html"), "plugin:app|version", "ok \"0.5.5\""},
        {"main", WebviewUrl::external(server.url("/")), "plugin:app|name", "ok \"Velmora AI\""},
        {"main", WebviewUrl::app("splash.html"), "plugin:app|identifier", "ok \"ai.velmora.desktop\""},
        // Granted, and its handler refuses arguments meant for another command.
        {"main", WebviewUrl::external(server.url("/")), "plugin:tray|get_by_id",
         "err \"invalid args `id` for command `plugin:tray|get_by_id`: command plugin:tray|get_by_id missing "
         "required key id\""},
    };
    // Each case gets a fresh window. The loop waits until the label is gone before the next case,
    // because several cases reuse the label "main".
    for (const auto& c : cases) {
      SCOPED_TRACE(c.label + " " + c.url.value + " " + c.command);
      Window w = open(a, c.label, c.url);
      // Every case sends notify_question's arguments, so plugin:tray|get_by_id fails its own check
      // for the missing key "id".
      ASSERT_EQ(eval(w, "window.call('k', " + json_string_literal(c.command) + ", " + args + "); true"), "true");
      EXPECT_EQ(call_result(w, "k"), c.expected);
      ASSERT_TRUE(w.destroy());
      ASSERT_TRUE(wait_until([&] { return !a.get_window(c.label); }));
    }

    // A frame of another origin inside the backend's page in "main".
    Window main = open(a, "main", WebviewUrl::external(server.url("/")));
    // The parent stores the frame's message in window.fromFrame; the frame is loaded from the
    // "frame" scheme that make_app registered.
    ASSERT_TRUE(
        main.eval("window.addEventListener('message', e => { window.fromFrame = e.data; });"
                  "const f = document.createElement('iframe'); f.src = 'frame://localhost/inner.html';"
                  "document.body.appendChild(f);"));
    std::string framed;
    ASSERT_TRUE(wait_until([&] {
      framed = eval(main, "window.fromFrame || null");
      return framed != "null";
    }));
    // eval returns JSON text, so the expected string is the refusal answer as a JSON string
    // literal.
    EXPECT_EQ(framed, json_string_literal(refused));
    // No refused call, the framed one included, ever reached the notification service.
    EXPECT_TRUE(service.notifications().empty());
  });
}

TEST_F(CommandBridge, BadArgumentsAndServiceFailuresRejectTheCall) {
  // With "--refuse" the fake service rejects notifications, which gives the last case its error.
  testing::FakeNotifications service({"--refuse"});
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", service.address());
  testing::PageServer server;
  App app = make_app();
  run(app, [&](App& a) {
    Window main = open(a, "main", WebviewUrl::external(server.url("/")));
    struct Case {
      std::string args;
      std::string type;
      std::string expected;
    };
    // Missing key; wrong type; a string body sent as-is (the helper does not JSON-encode strings),
    // so '[1]' arrives as a list; truncated JSON; a bytes payload marked application/octet-stream;
    // and valid arguments that the refusing service turns down.
    const std::vector<Case> cases{
        {"{title: 't', body: 'b'}", "",
         "err \"invalid args `conversationId` for command `notify_question`: command notify_question missing "
         "required key conversationId\""},
        {"{title: 't', body: 'b', conversationId: 7}", "",
         "err \"invalid args `conversationId` for command `notify_question`: invalid type: number, expected a "
         "string\""},
        {"'[1]'", "",
         "err \"invalid args `title` for command `notify_question`: invalid type: sequence, expected a map\""},
        {"'{\"title\": '", "", "err \"invalid args for command `notify_question`: "},
        {"'bytes'", "application/octet-stream",
         "err \"invalid args `title` for command `notify_question`: command notify_question expected a value for "
         "key title but the IPC call used a bytes payload\""},
        {"{title: 't', body: 'b', conversationId: 'c'}", "",
         "err \"Windows API error: notifications are switched off (0x"},
    };
    // A distinct key per case keeps one case from reading an earlier answer in window.calls.
    int n = 0;
    for (const auto& c : cases) {
      std::string key = "k" + std::to_string(n++);
      // Passing undefined as the type lets the helper fall back to application/json.
      ASSERT_EQ(eval(main, "window.call('" + key + "', 'notify_question', " + c.args + ", " +
                               (c.type.empty() ? std::string("undefined") : json_string_literal(c.type)) + "); true"),
                "true");
      std::string got = call_result(main, key);
      // Only prefixes are compared, because the parser's message and the service's error code
      // follow the fixed text.
      EXPECT_TRUE(got.starts_with(c.expected)) << c.args << " gave " << got;
    }
    EXPECT_TRUE(service.notifications().empty());

    // A window query answers for the calling window.
    ASSERT_TRUE(main.set_title("Окно"));
    ASSERT_EQ(eval(main, "window.call('t', 'plugin:window|title', {}); true"), "true");
    EXPECT_EQ(call_result(main, "t"), "ok \"Окно\"");
  });
}

}  // namespace
}  // namespace velmora::shell
