// Pages in the web views: the local page scheme, script evaluation and the
// hooks a window carries.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "gui_harness.hpp"

namespace velmora::webview {
namespace {

// Keys carry a leading slash and are matched exactly, so "Index.html" finds nothing.
// "damaged.html" holds the marker that test_settings turns into a read failure.
const std::map<std::string, std::string> kPages{
    {"/index.html", "<!doctype html><meta charset=utf-8><title>index</title><body>Главная страница</body>"},
    {"/other.html", "<!doctype html><title>other</title><body>other</body>"},
    {"/blocked.html", "<!doctype html><title>blocked</title><body>blocked</body>"},
    {"/data.json", "{\"a\":1}"},
    {"/damaged.html", "<damaged>"},
};

// ASSERT macros cannot be used in a function that returns a value, so a failed creation is thrown
// instead; gtest reports the uncaught exception as a test failure.
App make_app() {
  auto app = App::create(gui::test_settings(kPages));
  if (!app) throw std::runtime_error(app.error());
  return *app;
}

// Collects what hooks see, from the main thread, for the worker to read.
template <typename T>
struct Seen {
  // Hooks add from the main thread while the worker reads, so every access takes this lock.
  std::mutex m;
  std::vector<T> items;
  void add(T item) {
    std::lock_guard lock(m);
    items.push_back(std::move(item));
  }
  // Returns a copy, so the caller can inspect it without holding the lock while hooks keep adding.
  std::vector<T> get() {
    std::lock_guard lock(m);
    return items;
  }
  std::size_t size() {
    std::lock_guard lock(m);
    return items.size();
  }
};

// A new-window answer: the page's opened window becomes the window "popout".
NewWindowAnswer open_as_popout(App& app, const NewWindowRequest& request) {
  // The new window takes its opener from the request. If it cannot be created, the request is
  // denied and the page's window.open yields null.
  WindowSettings popout{.label = "popout"};
  popout.opener = request.opener;
  auto created = app.create_window(std::move(popout));
  return created ? NewWindowAnswer::create(*created) : NewWindowAnswer::deny();
}

TEST(Pages, LocalPagesAreServedFromTheAssetTable) {
  App app = make_app();
  gui::run_with_body(app, [&](App& a) {
    auto w = a.create_window({.label = "main", .url = WebviewUrl::app("index.html")});
    ASSERT_TRUE(w) << w.error();
    ASSERT_TRUE(gui::wait_for_script(*w, "document.body.textContent", "\"Главная страница\""));
    EXPECT_EQ(*w->url(), "velmora://localhost/index.html");

    // Status and type of each key, fetched by the page itself.
    struct Case {
      std::string path;
      std::string expected;
    };
    // An absent key and a differently-cased key both give 404, and the failing read gives 500.
    // Content types differ by extension for found keys; refusals are plain text.
    const std::vector<Case> cases{
        {"data.json", "\"200 application/json\""},
        {"index.html", "\"200 text/html; charset=utf-8\""},
        {"missing.html", "\"404 text/plain; charset=utf-8\""},
        {"Index.html", "\"404 text/plain; charset=utf-8\""},
        {"damaged.html", "\"500 text/plain; charset=utf-8\""},
    };
    for (const auto& c : cases) {
      // Resetting window.r to null first stops the wait from matching the previous case's result.
      // The fetch path is relative to the page, so it resolves to the local scheme.
      ASSERT_TRUE(w->eval("window.r = null; fetch('" + c.path +
                          "').then(x => { window.r = x.status + ' ' + x.headers.get('content-type'); })"));
      // On failure the message shows the path and whatever window.r held last.
      EXPECT_TRUE(gui::wait_for_script(*w, "window.r", c.expected)) << c.path << ": " << *w->evaluate("window.r");
    }
  });
}

TEST(Pages, ScriptEvaluationGivesJsonOrTheException) {
  App app = make_app();
  gui::run_with_body(app, [&](App& a) {
    // Given no URL, the window opens index.html, as the load hook test below shows.
    auto w = a.create_window({.label = "main"});
    ASSERT_TRUE(w) << w.error();
    // Waiting for "1" only waits until the page has loaded, through wait_for_script's readiness
    // check.
    ASSERT_TRUE(gui::wait_for_script(*w, "1", "1"));
    struct Case {
      std::string script;
      std::string json;
    };
    // Results come back as JSON text: strings are quoted with inner quotes escaped, and undefined
    // becomes null.
    const std::vector<Case> cases{
        {"1 + 2", "3"},
        {"'\"кавычки\"'", "\"\\\"кавычки\\\"\""},
        {"({b: [1, null]})", "{\"b\":[1,null]}"},
        {"undefined", "null"},
    };
    for (const auto& c : cases) {
      auto r = w->evaluate(c.script);
      ASSERT_TRUE(r) << c.script << ": " << r.error();
      EXPECT_EQ(*r, c.json) << c.script;
    }
    // A thrown exception comes back as an error result whose text contains the exception's
    // message.
    auto thrown = w->evaluate("throw new Error('boom')");
    ASSERT_FALSE(thrown);
    EXPECT_NE(thrown.error().find("boom"), std::string::npos) << thrown.error();
    // Evaluation on the main thread keeps the loop turning while it waits.
    auto nested = a.post_and_wait([&] { return w->evaluate("6 * 7"); });
    ASSERT_TRUE(nested && *nested);
    EXPECT_EQ(**nested, "42");
  });
}

TEST(Pages, PageLoadNavigationAndTitleHooks) {
  App app = make_app();
  Seen<std::string> loads;
  Seen<std::string> navigations;
  Seen<std::string> titles;
  gui::run_with_body(app, [&](App& a) {
    WindowSettings settings{.label = "main"};
    settings.hooks.page_load = [&](Window& w, const PageLoadEvent& e) {
      // Records label, kind and URL in one string, so the order of starts and finishes can be
      // compared whole.
      loads.add(w.label() + (e.kind == PageLoadEvent::Kind::Started ? " started " : " finished ") + e.url);
    };
    settings.hooks.navigation = [&](Window&, const std::string& url) {
      navigations.add(url);
      // Returning false refuses the navigation. Here that happens for any URL containing
      // "blocked".
      return url.find("blocked") == std::string::npos;
    };
    settings.hooks.title_changed = [&](Window&, const std::string& title) { titles.add(title); };
    auto w = a.create_window(std::move(settings));
    ASSERT_TRUE(w) << w.error();
    // The first page gives exactly two loads, a start and a finish.
    ASSERT_TRUE(gui::wait_until([&] { return loads.size() >= 2; }));
    EXPECT_EQ(loads.get(), (std::vector<std::string>{"main started velmora://localhost/index.html",
                                                     "main finished velmora://localhost/index.html"}));

    ASSERT_TRUE(w->eval("location.href = 'blocked.html'"));
    // The first navigation is the initial index.html and the second is the refused one. Waiting
    // for two ensures the hook has already answered before the URL is checked.
    ASSERT_TRUE(gui::wait_until([&] { return navigations.size() >= 2; }));
    // The refused navigation left the window on its first page.
    EXPECT_EQ(*w->url(), "velmora://localhost/index.html");

    // The next page's loads come right after the first page's: the refused
    // navigation loaded nothing.
    ASSERT_TRUE(w->navigate("velmora://localhost/other.html"));
    ASSERT_TRUE(gui::wait_until([&] { return loads.size() >= 4; }));
    EXPECT_EQ(loads.get(), (std::vector<std::string>{
                               "main started velmora://localhost/index.html",
                               "main finished velmora://localhost/index.html",
                               "main started velmora://localhost/other.html",
                               "main finished velmora://localhost/other.html",
                           }));
    EXPECT_EQ(*w->url(), "velmora://localhost/other.html");
    // Three navigations in all: the first page, the refused one and other.html.
    auto nav = navigations.get();
    ASSERT_EQ(nav.size(), 3u);
    EXPECT_EQ(nav[1], "velmora://localhost/blocked.html");
    EXPECT_EQ(nav[2], "velmora://localhost/other.html");

    ASSERT_TRUE(w->eval("document.title = 'Заголовок — новый'"));
    // The hook may first have seen the first page's title, so only the last title seen is
    // compared.
    ASSERT_TRUE(gui::wait_until([&] {
      auto t = titles.get();
      return !t.empty() && t.back() == "Заголовок — новый";
    }));
  });
}

TEST(Pages, NewWindowRequestsAreAnsweredByTheHook) {
  App app = make_app();
  Seen<std::string> requests;
  Seen<std::string> popout_titles;
  Seen<std::string> script_closes;
  std::atomic<int> counter{0};
  gui::run_with_body(app, [&](App& a) {
    WindowSettings settings{.label = "main"};
    settings.hooks.new_window = [&](Window&, const NewWindowRequest& request) {
      requests.add(request.url);
      // Only about:blank gets a window. Any other URL is denied, which leaves window.open
      // returning null in the page.
      if (request.url != "about:blank") return NewWindowAnswer::deny();
      // The post-increment means the first window created is "popout-0". Denied requests never
      // advance the counter, so "popout-1" never exists.
      WindowSettings popout{.label = "popout-" + std::to_string(counter++)};
      popout.opener = request.opener;
      popout.hooks.title_changed = [&](Window& w, const std::string& t) { popout_titles.add(w.label() + " " + t); };
      // The hook runs when the page closes the window by script. Destroying it here is what makes
      // it disappear from the app.
      popout.hooks.script_close = [&](Window& w) {
        script_closes.add(w.label());
        (void)w.destroy();
      };
      auto created = a.create_window(std::move(popout));
      if (!created) return NewWindowAnswer::deny();
      return NewWindowAnswer::create(*created);
    };
    auto w = a.create_window(std::move(settings));
    ASSERT_TRUE(w) << w.error();
    ASSERT_TRUE(gui::wait_for_script(*w, "1", "1"));

    // The page gets the new window as its opened window and writes into it.
    ASSERT_TRUE(
        w->eval("window.p = window.open('about:blank'); "
                "window.p.document.write('<title>Рабочая область</title><p>x</p>'); "
                "window.p.document.close();"));
    // The popout's title comes from the document the opener wrote into it, reported through the
    // popout's own hook.
    ASSERT_TRUE(gui::wait_until([&] { return a.get_window("popout-0").has_value(); }));
    ASSERT_TRUE(gui::wait_until([&] {
      auto t = popout_titles.get();
      return !t.empty() && t.back() == "popout-0 Рабочая область";
    })) << (popout_titles.size() ? popout_titles.get().back() : "");
    EXPECT_EQ(*w->evaluate("window.p !== null"), "true");

    ASSERT_TRUE(w->eval("window.q = window.open('velmora://localhost/other.html')"));
    // Waiting until both requests have reached the hook ensures window.open has returned before
    // window.q is checked.
    ASSERT_TRUE(gui::wait_until([&] { return requests.size() == 2; }));
    EXPECT_EQ(*w->evaluate("window.q === null"), "true");
    EXPECT_FALSE(a.get_window("popout-1"));

    // The opener closes the pop-out by script.
    ASSERT_TRUE(w->eval("window.p.close()"));
    ASSERT_TRUE(gui::wait_until([&] { return !a.get_window("popout-0"); }));
    EXPECT_EQ(script_closes.get(), std::vector<std::string>{"popout-0"});
    // Both requests reached the hook, in the order the page made them.
    EXPECT_EQ(requests.get(), (std::vector<std::string>{"about:blank", "velmora://localhost/other.html"}));
  });
}

TEST(Pages, SchemeRequestsCarryTheCallingWindowAndTheEngineOrigin) {
  App app = make_app();
  Seen<SchemeRequest> calls;
  // Schemes are registered before the loop runs. This handler records each request and echoes the
  // calling window's label.
  ASSERT_TRUE(app.register_scheme("ipc", [&](const SchemeRequest& request, SchemeResponder responder) {
    calls.add(request);
    SchemeResponse response;
    response.content_type = "text/plain";
    response.headers = {{"Access-Control-Allow-Origin", "*"}};
    std::string body = "ok:" + request.window_label;
    response.body.assign(body.begin(), body.end());
    // Answered later, from another thread.
    std::thread([responder, response] { responder.respond(response); }).detach();
  }));
  // This scheme serves a page that calls the ipc scheme from its own origin and posts the answer
  // to its parent.
  ASSERT_TRUE(app.register_scheme("frame", [](const SchemeRequest&, SchemeResponder responder) {
    const std::string page =
        "<!doctype html><script>fetch('ipc://localhost/from_frame', {method: 'POST'})"
        ".then(r => r.text()).then(t => parent.postMessage(t, '*'))</script>";
    SchemeResponse response;
    response.content_type = "text/html; charset=utf-8";
    response.body.assign(page.begin(), page.end());
    responder.respond(response);
  }));
  // A second registration under a name already taken fails.
  auto again = app.register_scheme("ipc", [](const SchemeRequest&, SchemeResponder) {});
  ASSERT_FALSE(again);
  gui::run_with_body(app, [&](App& a) {
    auto w = a.create_window({.label = "main"});
    ASSERT_TRUE(w) << w.error();
    ASSERT_TRUE(gui::wait_for_script(*w, "1", "1"));
    ASSERT_TRUE(
        w->eval("fetch('ipc://localhost/notify_question', {method: 'POST', body: 'тело'})"
                ".then(r => r.text()).then(t => { window.answer = t; }, e => { window.answer = String(e); })"));
    ASSERT_TRUE(gui::wait_for_script(*w, "window.answer", "\"ok:main\"")) << *w->evaluate("window.answer");
    auto seen = calls.get();
    ASSERT_FALSE(seen.empty());
    // The last recorded call is the one the page's fetch made.
    const SchemeRequest& call = seen.back();
    EXPECT_EQ(call.url, "ipc://localhost/notify_question");
    EXPECT_EQ(call.method, "POST");
    EXPECT_EQ(call.window_label, "main");
    // Header lookup is by name regardless of case: "origin" here and "Origin" below both find it.
    EXPECT_EQ(call.header("origin"), std::optional<std::string>("velmora://localhost"));
    EXPECT_EQ(std::string(call.body.begin(), call.body.end()), "тело");

    // A frame from another origin calls with its own Origin, in the same window.
    ASSERT_TRUE(
        w->eval("window.addEventListener('message', e => { window.fromFrame = e.data; });"
                "const f = document.createElement('iframe'); f.src = 'frame://localhost/inner.html';"
                "document.body.appendChild(f);"));
    // The frame's answer still names "main", because the frame lives in that window.
    ASSERT_TRUE(gui::wait_for_script(*w, "window.fromFrame", "\"ok:main\"")) << *w->evaluate("window.fromFrame");
    seen = calls.get();
    const SchemeRequest& framed = seen.back();
    EXPECT_EQ(framed.url, "ipc://localhost/from_frame");
    EXPECT_EQ(framed.window_label, "main");
    // The frame's requests carry the frame's own scheme as their origin, not the top page's.
    EXPECT_EQ(framed.header("Origin"), std::optional<std::string>("frame://localhost"));
  });
}

TEST(Pages, PermissionRequestsGoToTheHook) {
  App app = make_app();
  Seen<PermissionKind> kinds;
  Seen<std::string> urls;
  gui::run_with_body(app, [&](App& a) {
    WindowSettings settings{.label = "main"};
    settings.hooks.permission = [&](Window&, const PermissionRequest& request) {
      kinds.add(request.kind);
      urls.add(request.url);
      // Denying makes the page's geolocation call fail with code 1, the permission-denied error.
      return PermissionAnswer::Deny;
    };
    auto w = a.create_window(std::move(settings));
    ASSERT_TRUE(w) << w.error();
    ASSERT_TRUE(gui::wait_for_script(*w, "1", "1"));
    ASSERT_TRUE(
        w->eval("navigator.geolocation.getCurrentPosition(p => { window.geo = 'granted'; },"
                " e => { window.geo = 'error ' + e.code; })"));
    ASSERT_TRUE(gui::wait_for_script(*w, "window.geo", "\"error 1\"")) << *w->evaluate("String(window.geo)");
    EXPECT_EQ(kinds.get(), std::vector<PermissionKind>{PermissionKind::Geolocation});
    // The request carries the URL of the page that asked.
    EXPECT_EQ(urls.get(), std::vector<std::string>{"velmora://localhost/index.html"});
  });
}

TEST(Pages, InitializationScriptsRunBeforeEveryPageOfTheirWindow) {
  App app = make_app();
  std::string refused;
  gui::run_with_body(app, [&](App& a) {
    WindowSettings settings{.label = "main"};
    // The scripts run in list order before the page's own scripts, so the second can extend what
    // the first set up.
    settings.initialization_scripts = {"window.bridge = 'main'; window.order = ['init'];",
                                       "window.order.push('second');"};
    // The hook first tries a window with its own initialisation scripts. That creation fails, and
    // its error is kept to check after the loop. Then it falls back to open_as_popout.
    settings.hooks.new_window = [&](Window&, const NewWindowRequest& request) {
      WindowSettings own{.label = "refused"};
      own.opener = request.opener;
      own.initialization_scripts = {"window.own = 1;"};
      auto not_created = a.create_window(std::move(own));
      if (!not_created) refused = not_created.error();
      return open_as_popout(a, request);
    };
    auto w = a.create_window(std::move(settings));
    ASSERT_TRUE(w) << w.error();
    ASSERT_TRUE(gui::wait_for_script(*w, "window.order", "[\"init\",\"second\"]"));
    ASSERT_TRUE(w->navigate("velmora://localhost/other.html"));
    // After navigating, the scripts run again on the new page.
    ASSERT_TRUE(gui::wait_for_script(*w, "location.pathname + ' ' + window.bridge", "\"/other.html main\""));

    // Another top-level window does not get them.
    auto other = a.create_window({.label = "other"});
    ASSERT_TRUE(other) << other.error();
    // The scripts belong to their window only.
    ASSERT_TRUE(gui::wait_for_script(*other, "typeof window.bridge", "\"undefined\""));

    // A window opened by the page runs the opener's scripts: the engine
    // shares them with it. (Calls from such windows are told apart by the
    // window label that scheme requests carry.)
    ASSERT_TRUE(w->eval("window.p = window.open('about:blank');"));
    ASSERT_TRUE(gui::wait_until([&] { return a.get_window("popout").has_value(); }));
    Window popout = *a.get_window("popout");
    ASSERT_TRUE(popout.navigate("velmora://localhost/index.html"));
    // Even after its own navigation, the popout runs the opener's scripts.
    ASSERT_TRUE(gui::wait_for_script(popout, "location.pathname + ' ' + window.bridge", "\"/index.html main\""));
  });
  // `refused` is written from the hook and read here only after run_with_body has joined the
  // worker and the loop has ended.
  EXPECT_EQ(refused, "a window opened by a page runs its opener's initialisation scripts, not its own");
}

TEST(Pages, DownloadsGoToTheHook) {
  App app = make_app();
  Seen<std::string> downloads;
  gui::run_with_body(app, [&](App& a) {
    WindowSettings settings{.label = "main"};
    settings.hooks.download = [&](Window& w, const DownloadRequest& request) {
      downloads.add(w.label() + " " + request.url);
      // Denying only stops the download; the hook still saw it.
      return PermissionAnswer::Deny;
    };
    auto w = a.create_window(std::move(settings));
    ASSERT_TRUE(w) << w.error();
    ASSERT_TRUE(gui::wait_for_script(*w, "1", "1"));
    ASSERT_TRUE(
        w->eval("const a = document.createElement('a'); a.href = 'data.json'; a.download = 'data.json';"
                "document.body.appendChild(a); a.click();"));
    ASSERT_TRUE(gui::wait_until([&] { return downloads.size() == 1; }));
    // The link's relative href reaches the hook resolved against the page's URL.
    EXPECT_EQ(downloads.get(), std::vector<std::string>{"main velmora://localhost/data.json"});
  });
}

TEST(Pages, AnOpenedWindowTakesThePlaceAndSizeThePageAskedFor) {
  App app = make_app();
  gui::run_with_body(app, [&](App& a) {
    WindowSettings settings{.label = "main"};
    settings.hooks.new_window = [&](Window&, const NewWindowRequest& request) { return open_as_popout(a, request); };
    auto w = a.create_window(std::move(settings));
    ASSERT_TRUE(w) << w.error();
    ASSERT_TRUE(gui::wait_for_script(*w, "1", "1"));
    // The page asks for the window's position and size in the window.open features string.
    ASSERT_TRUE(w->eval("window.open('about:blank', '', 'left=70,top=80,width=420,height=310')"));
    ASSERT_TRUE(gui::wait_until([&] { return a.get_window("popout").has_value(); }));
    Window popout = *a.get_window("popout");
    EXPECT_TRUE(gui::wait_until([&] {
      // The requested width and height become the inner size, not the outer.
      return popout.inner_size() == Size{420, 310};
    })) << popout.inner_size()->width
        << "x" << popout.inner_size()->height;
    EXPECT_TRUE(gui::wait_until([&] {
      // The requested left and top become the outer position. On failure the message shows where
      // the window actually is.
      return popout.outer_position() == Position{70, 80};
    })) << popout.outer_position()->x
        << "," << popout.outer_position()->y;
    // The opened window is shown without being asked.
    EXPECT_TRUE(gui::wait_until([&] { return popout.is_visible() == true; }));
  });
}

}  // namespace
}  // namespace velmora::webview
