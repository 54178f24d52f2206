// Window "main" on the backend's page: blank new windows open as workspace
// pop-outs that may call no command, downloads are judged by the backend's
// origin, the OAuth callback is sent to the backend, and the pop-outs go
// when "main" goes.

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "bridge_app.hpp"
#include "fixtures/temp_dir.hpp"
#include "page_fixtures.hpp"
#include "platform/basics/test_hooks.hpp"
#include "scoped_env.hpp"
#include "shell/launcher.hpp"
#include "shell/origins.hpp"
#include "shell/run_events.hpp"
#include "shell/windows.hpp"
#include "shell/workspace_popouts.hpp"

namespace velmora::shell {
namespace {

using testing::call_result;
using testing::eval;
using testing::kCallHelper;
using testing::page_ready;
using testing::wait_until;
using webview::App;
using webview::Window;

// "main" as the setup hook makes it, with the backend's base URL that its
// handlers read, then sent to the backend's page.
struct BackendMain {
  void create(App& a) {
    auto created = create_main_window(a, base_url);
    ASSERT_TRUE(created) << created.error();
  }
  Window open_on_backend(App& a, const std::string& backend) {
    auto opened =
        open_backend_in_main_window(a, backend, std::chrono::steady_clock::now() - std::chrono::seconds(2), *base_url);
    EXPECT_TRUE(opened) << opened.error();
    Window main = *a.get_window(kMainWindowLabel);
    EXPECT_TRUE(page_ready(main, backend));
    // Shown once painted, as a user sees it.
    EXPECT_TRUE(wait_until([&] { return main.is_visible() == true; }));
    return main;
  }
  SharedBackendBaseUrl base_url = std::make_shared<BackendBaseUrl>();
};

// Runs `body` on a worker thread with "main" on the page server's backend.
void with_main_on_backend(std::function<void(App&, Window&, const testing::PageServer&)> body,
                          std::function<void(App&, webview::RunEvent&)> on_event = nullptr) {
  testing::PageServer server;
  App app = testing::make_bridge_app();
  BackendMain backend_main;
  testing::run_app(
      app, [&](App& a) { backend_main.create(a); },
      [&](App& a) {
        Window main = backend_main.open_on_backend(a, server.url("/"));
        body(a, main, server);
      },
      std::move(on_event));
}

std::string percent_encoded(const std::string& text) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

bool popout_count_is(App& a, std::size_t n) {
  std::size_t count = 0;
  for (const auto& [label, window] : a.windows())
    if (label.starts_with(kPopoutLabelPrefix)) ++count;
  return count == n;
}

TEST(WorkspacePopouts, BlankWindowsOpenAsNumberedPopoutsThatMayCallNoCommand) {
  with_main_on_backend([](App& a, Window& main, const testing::PageServer& server) {
    ASSERT_EQ(eval(main, kCallHelper + "true"), "true");

    ASSERT_TRUE(
        main.eval("window.p0 = window.open('about:blank');"
                  "window.p0.document.write('<title>Рабочая область 1</title><p>one</p>');"
                  "window.p0.document.close();"));
    ASSERT_TRUE(wait_until([&] { return a.get_window("workspace-popout-0").has_value(); }));
    Window p0 = *a.get_window("workspace-popout-0");
    EXPECT_TRUE(wait_until([&] { return p0.title().value_or("") == "Рабочая область 1"; })) << p0.title().value_or("?");
    EXPECT_EQ(eval(main, "window.p0 !== null && window.p0.document.body.textContent"), "\"one\"");
    // The title follows every change, exactly.
    ASSERT_TRUE(main.eval("window.p0.document.title = 'второй &lt;заголовок&gt; &amp;';"));
    EXPECT_TRUE(wait_until([&] { return p0.title().value_or("") == "второй &lt;заголовок&gt; &amp;"; }));

    // Other new-window requests are left to the engine, which opens
    // nothing of its own; they use up no number.
    ASSERT_TRUE(
        main.eval("window.q1 = window.open('about:blank#x'); window.q2 = window.open('about:blank?y');"
                  "window.q3 = window.open(" +
                  json_string_literal(server.url("/x")) + ");"));
    ASSERT_TRUE(main.eval("window.p1 = window.open('about:blank', '', 'width=420,height=310');"));
    ASSERT_TRUE(wait_until([&] { return a.get_window("workspace-popout-1").has_value(); }));
    Window p1 = *a.get_window("workspace-popout-1");
    EXPECT_TRUE(popout_count_is(a, 2));
    EXPECT_EQ(eval(main, "[window.q1, window.q2, window.q3].every(w => w === null)"), "true");
    EXPECT_TRUE(wait_until([&] { return p1.inner_size() == webview::Size{420, 310}; }));

    // The pop-out shares the page's origin and scripts, but its window
    // is granted nothing; "main" is.
    ASSERT_EQ(eval(p0, kCallHelper + "window.call('v', 'plugin:app|version', {}); true"), "true");
    EXPECT_EQ(call_result(p0, "v"), "err \"Command plugin:app|version not allowed by ACL\"");
    ASSERT_EQ(eval(p0, "window.call('n', 'notify_question', {title: 't', body: 'b', conversationId: 'c'}); true"),
              "true");
    EXPECT_EQ(call_result(p0, "n"), "err \"Command notify_question not allowed by ACL\"");
    ASSERT_EQ(eval(main, "window.call('v', 'plugin:app|version', {}); true"), "true");
    EXPECT_EQ(call_result(main, "v"), "ok \"0.5.5\"");

    // A pop-out closed by script is destroyed.
    ASSERT_TRUE(main.eval("window.p1.close()"));
    EXPECT_TRUE(wait_until([&] { return !a.get_window("workspace-popout-1").has_value(); }));
    ASSERT_TRUE(main.eval("window.p2 = window.open('about:blank')"));
    EXPECT_TRUE(wait_until([&] { return a.get_window("workspace-popout-2").has_value(); }));
  });
}

TEST(WorkspacePopouts, ClosingMainDestroysEveryPopoutButNotTheStartupErrorWindow) {
  with_main_on_backend(
      [](App& a, Window& main, const testing::PageServer&) {
        ASSERT_TRUE(main.eval("window.a = window.open('about:blank'); window.b = window.open('about:blank');"));
        ASSERT_TRUE(wait_until([&] { return popout_count_is(a, 2); }));
        ASSERT_TRUE(create_startup_error_window(a, "ошибка"));
        ASSERT_TRUE(main.close());
        EXPECT_TRUE(wait_until([&] { return popout_count_is(a, 0) && !a.get_window(kMainWindowLabel); }));
        EXPECT_TRUE(a.get_window(kStartupErrorWindowLabel).has_value());
      },
      [](App& a, webview::RunEvent& e) {
        if (e.kind() == webview::RunEvent::Kind::WindowDestroyed) handle_run_event(a, e);
      });
}

// Whether any request reached a provider callback on the foreign origin.
bool foreign_callback_asked(const testing::PageServer& server) {
  const std::string callback = server.other_url(std::string(kProviderCallbackPath));
  for (const auto& request : server.requests())
    if (request == callback || request.starts_with(callback + "?")) return true;
  return false;
}

// "main"'s own navigation to the provider's callback on a foreign origin is
// cancelled before its request leaves, and "main" goes to the backend's
// callback instead, also when the callback's host cannot be reached.
TEST(WorkspacePopouts, TheOauthCallbackOfMainGoesToTheBackendAndNeverToTheForeignHost) {
  with_main_on_backend([](App&, Window& main, const testing::PageServer& server) {
    // The provider's page sends "main" to the callback.
    const std::string provider = server.other_url("/authorize");
    ASSERT_TRUE(main.navigate(provider));
    ASSERT_TRUE(page_ready(main, provider));
    ASSERT_TRUE(main.eval("location.href = " + json_string_literal(server.other_url(
                                                   "/api/auth/oauth/yandex/callback?code=1&state=x%20y#f"))));
    EXPECT_TRUE(page_ready(main, server.url("/workspace-api/api/auth/oauth/yandex/callback?code=1&state=x%20y")))
        << main.url().value_or("?");

    // The provider answers "main"'s request with a redirect to a callback
    // host where nothing listens.
    const std::string unreachable =
        "http://127.0.0.3:" + std::to_string(server.other_port()) + "/api/auth/oauth/yandex/callback?code=2";
    ASSERT_TRUE(main.eval("location.href = " +
                          json_string_literal(server.other_url("/redirect?to=" + percent_encoded(unreachable)))));
    EXPECT_TRUE(page_ready(main, server.url("/workspace-api/api/auth/oauth/yandex/callback?code=2")))
        << main.url().value_or("?");

    // A redirect of "main"'s load by the backend's own server is "main"'s
    // own navigation too, though the backend's page is still on screen.
    ASSERT_TRUE(
        main.eval("location.href = " +
                  json_string_literal(server.url(
                      "/redirect?to=" + percent_encoded(server.other_url("/api/auth/oauth/yandex/callback?code=5"))))));
    EXPECT_TRUE(page_ready(main, server.url("/workspace-api/api/auth/oauth/yandex/callback?code=5")))
        << main.url().value_or("?");

    // Escaped letters would reach the server as the callback itself.
    ASSERT_TRUE(main.navigate(provider));
    ASSERT_TRUE(page_ready(main, provider));
    ASSERT_TRUE(main.eval("location.href = " +
                          json_string_literal(server.other_url("/api/auth/oauth/yandex/%63allbac%6B?code=6"))));
    const std::string backend_callback = server.url("/workspace-api/api/auth/oauth/yandex/callback?code=6");
    EXPECT_TRUE(page_ready(main, backend_callback)) << main.url().value_or("?");
    // The server's log holds every request before this one once it holds this.
    ASSERT_TRUE(server.was_asked(backend_callback));
    EXPECT_FALSE(foreign_callback_asked(server));

    // A path that differs is not the callback: the navigation goes on, an
    // escaped '/' arriving as it was written.
    for (const char* path : {"/api/auth/oauth/yandex/callback/?code=3", "/api/auth/oauth/yandex%2Fcallback?code=7"}) {
      const std::string other = server.other_url(path);
      ASSERT_TRUE(main.eval("location.href = " + json_string_literal(other)));
      EXPECT_TRUE(page_ready(main, other)) << main.url().value_or("?");
      EXPECT_TRUE(server.was_asked(other)) << other;
    }
  });
}

// A frame inside the backend's page that goes to the callback on a foreign
// origin, directly or by a redirect, is cancelled: it sends nothing there,
// and the window is not sent anywhere.
TEST(WorkspacePopouts, AFrameOfTheBackendsPageNeverReachesTheOauthCallback) {
  with_main_on_backend([](App&, Window& main, const testing::PageServer& server) {
    std::atomic<int> cancelled{0};
    platform::test_hooks::set_observer([&](std::string_view point, std::string_view) {
      if (point == kFrameCallbackCancelledPoint) ++cancelled;
    });
    const std::string backend = server.url("/");
    const std::string callback = server.other_url("/api/auth/oauth/yandex/callback?code=4");
    const std::vector<std::string> frame_targets{
        callback,
        server.url("/redirect?to=" + percent_encoded(callback)),
        server.other_url("/redirect?to=" + percent_encoded(callback)),
    };
    for (const auto& target : frame_targets)
      ASSERT_TRUE(main.eval("{ const f = document.createElement('iframe'); f.src = " + json_string_literal(target) +
                            "; document.body.appendChild(f); }"));
    // Each frame's navigation is decided, or its request arrives.
    EXPECT_TRUE(wait_until([&] { return cancelled == int(frame_targets.size()) || foreign_callback_asked(server); }));
    platform::test_hooks::clear_observer();
    EXPECT_FALSE(foreign_callback_asked(server));
    EXPECT_EQ(main.url().value_or("?"), backend);
    EXPECT_EQ(eval(main, "location.href"), json_string_literal(backend));
    EXPECT_EQ(eval(main, "document.querySelectorAll('iframe').length"), "3");
  });
}

TEST(WorkspacePopouts, DownloadsAreAllowedForTheBackendsContentAndLeftToTheEngineElsewhere) {
  testing::PageServer server;
  App app = testing::make_bridge_app();
  BackendMain backend_main;
  testing::run_app(
      app, [&](App& a) { backend_main.create(a); },
      [&](App& a) {
        using webview::PermissionAnswer;
        // Before the backend is known, nothing has its origin.
        EXPECT_EQ(allow_backend_downloads(backend_main.base_url->get(), server.url("/")), PermissionAnswer::Default);
        backend_main.open_on_backend(a, server.url("/"));
        const auto base_url = backend_main.base_url->get();
        const std::string backend = server.url("/");
        const std::string port = std::to_string(server.port());
        struct Case {
          std::string page;
          PermissionAnswer answer;
        };
        const std::vector<Case> cases{
            {backend, PermissionAnswer::Allow},
            {server.url("/export/report?x=1#y"), PermissionAnswer::Allow},
            {"http://user:pw@127.0.0.1:" + port + "/", PermissionAnswer::Allow},
            {"blob:http://127.0.0.1:" + port + "/0c3e", PermissionAnswer::Allow},
            {"about:blank", PermissionAnswer::Default},
            {"data:text/plain,x", PermissionAnswer::Default},
            {server.other_url("/"), PermissionAnswer::Default},
            {"http://localhost:" + port + "/f", PermissionAnswer::Default},
            {"https://127.0.0.1:" + port + "/f", PermissionAnswer::Default},
            {"http://127.0.0.1:" + std::to_string(server.port() == 65535 ? 1 : server.port() + 1) + "/",
             PermissionAnswer::Default},
            {"not a url", PermissionAnswer::Default},
        };
        for (const auto& c : cases) EXPECT_EQ(allow_backend_downloads(base_url, c.page), c.answer) << c.page;
        // The base is the first backend opened, and stays so.
        ASSERT_TRUE(base_url);
        EXPECT_EQ(base_url->href(), backend);
        backend_main.base_url->remember(*base::parse_url(server.other_url("/")));
        EXPECT_EQ(backend_main.base_url->get()->href(), backend);
      });
}

// Downloads are saved in the user's download folder whoever started them:
// the backend's page and a page of another origin alike.
TEST(WorkspacePopouts, DownloadsAreSavedInTheUsersDownloadFolder) {
  velmora::testing::TempDir home;
  const std::filesystem::path downloads = home.path() / "Downloads";
  std::filesystem::create_directories(home.path() / "config");
  std::filesystem::create_directories(downloads);
  {
    std::ofstream dirs(home.path() / "config" / "user-dirs.dirs");
    dirs << "XDG_DOWNLOAD_DIR=\"" << downloads.string() << "\"\n";
  }
  ScopedEnv env("XDG_CONFIG_HOME", (home.path() / "config").string());
  env.set("HOME", home.path().string());
  auto saved = [&](const std::string& name, const std::string& content) {
    std::ifstream in(downloads / name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str() == content;
  };
  with_main_on_backend([&](App&, Window& main, const testing::PageServer& server) {
    struct Case {
      std::string page;
      std::string name;
    };
    const std::vector<Case> cases{{server.url("/"), "from-backend.txt"}, {server.other_url("/"), "foreign.txt"}};
    for (const auto& c : cases) {
      ASSERT_TRUE(main.navigate(c.page));
      ASSERT_TRUE(page_ready(main, c.page));
      ASSERT_TRUE(main.eval("{ const a = document.createElement('a'); a.href = '/download/" + c.name +
                            "'; document.body.appendChild(a); a.click(); }"));
      EXPECT_TRUE(wait_until([&] { return saved(c.name, "downloaded /download/" + c.name + "\n"); })) << c.page;
    }
  });
}

}  // namespace
}  // namespace velmora::shell
