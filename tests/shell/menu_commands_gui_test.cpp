// The menu module as the backend's page in window "main" calls it: a menu
// built from the page, shown as the window's menu bar and read back from
// the toolkit, changed item by item, its items activated, and the menus that
// only another system has refused.

#include <gtest/gtest.h>

#include <chrono>

#include "bridge_app.hpp"
#include "page_fixtures.hpp"
#include "shell/launcher.hpp"
#include "shell/resource_table.hpp"
#include "shell/windows.hpp"
#include "update_state/json/reader.hpp"
#include "webview/menu_bar.hpp"

namespace velmora::shell {
namespace {

using testing::call_result;
using testing::eval;
using testing::kCallHelper;
using testing::page_ready;
using testing::wait_until;
using webview::App;
using webview::MenuEntry;
using webview::Window;

// Calls `command` from the page; "ok <JSON>" or "err <JSON>".
std::string call(const Window& w, const std::string& command, const std::string& args) {
  static int next = 0;
  const std::string key = "m" + std::to_string(next++);
  const std::string started = eval(
      w, "window.call(" + json_string_literal(key) + ", " + json_string_literal(command) + ", " + args + "); true");
  if (started != "true") return "not started: " + started;
  return call_result(w, key);
}

// The first number of an answer "ok [rid, ...]".
std::string rid_of(const std::string& answer) {
  auto parsed = update_state::parse_json(answer.substr(answer.find(' ') + 1));
  if (!parsed || !parsed->is_list() || parsed->as_list().empty() || !parsed->as_list()[0].is_u64()) return "?";
  return std::to_string(parsed->as_list()[0].as_u64());
}

MenuEntry entry(MenuEntry::Kind kind, std::string text, bool enabled = true, bool checked = false,
                std::string accelerator = "", std::vector<MenuEntry> children = {}) {
  return {kind, "", std::move(text), enabled, checked, std::move(accelerator), std::move(children)};
}

std::optional<std::vector<MenuEntry>> bar_of(const Window& w) {
  auto bar = webview::read_menu_bar(w);
  EXPECT_TRUE(bar) << bar.error();
  return bar ? *bar : std::nullopt;
}

TEST(MenuCommands, AMenuBuiltByThePageIsTheWindowsMenuBar) {
  testing::PageServer server;
  App app = testing::make_bridge_app();
  auto base_url = std::make_shared<BackendBaseUrl>();
  testing::run_app(
      app,
      [&](App& a) {
        auto created = create_main_window(a, base_url);
        ASSERT_TRUE(created) << created.error();
      },
      [&](App& a) {
        ASSERT_TRUE(open_backend_in_main_window(a, server.url("/"),
                                                std::chrono::steady_clock::now() - std::chrono::seconds(2), *base_url));
        Window main = *a.get_window(kMainWindowLabel);
        ASSERT_TRUE(page_ready(main, server.url("/")));
        ASSERT_EQ(eval(main, kCallHelper + "true"), "true");
        ASSERT_TRUE(wait_until([&] { return main.is_visible() == true; }));
        EXPECT_EQ(bar_of(main), std::nullopt);

        const std::string menu = call(main, "plugin:menu|new", R"({kind: 'Menu', options: {id: 'bar', items: [
            {text: 'Файл', items: [
              {id: 'open', text: 'Открыть…', accelerator: 'CmdOrCtrl+O'},
              {id: 'wrap', text: 'Перенос строк', checked: true},
              {item: 'Separator'},
              {id: 'off', text: 'Недоступно', enabled: false}]}]}})");
        ASSERT_TRUE(menu.starts_with("ok [")) << menu;
        EXPECT_TRUE(menu.ends_with(",\"bar\"]")) << menu;
        const std::string rid = rid_of(menu);
        EXPECT_EQ(call(main, "plugin:menu|set_as_window_menu", "{rid: " + rid + "}"), "ok null");

        using K = MenuEntry::Kind;
        std::vector<MenuEntry> expected{
            entry(K::Submenu, "Файл", true, false, "",
                  {entry(K::Item, "Открыть…", true, false, "<Primary>o"), entry(K::Check, "Перенос строк", true, true),
                   entry(K::Separator, ""), entry(K::Item, "Недоступно", false)})};
        EXPECT_EQ(bar_of(main), expected);

        // Items are reached by id and changed one by one; the bar follows.
        const std::string wrap = call(main, "plugin:menu|get", "{rid: " + rid + ", kind: 'Menu', id: 'wrap'}");
        ASSERT_TRUE(wrap.ends_with(",\"wrap\",\"Check\"]")) << wrap;
        const std::string wrap_rid = rid_of(wrap);
        struct Step {
          std::string command;
          std::string args;
          std::string answer;
        };
        const std::vector<Step> steps{
            {"is_checked", "{rid: " + wrap_rid + ", kind: 'Check'}", "ok true"},
            {"set_checked", "{rid: " + wrap_rid + ", kind: 'Check', checked: false}", "ok null"},
            {"is_checked", "{rid: " + wrap_rid + ", kind: 'Check'}", "ok false"},
            {"set_text", "{rid: " + wrap_rid + ", kind: 'Check', text: 'Wrap'}", "ok null"},
            {"text", "{rid: " + wrap_rid + ", kind: 'Check'}", "ok \"Wrap\""},
            {"set_enabled", "{rid: " + wrap_rid + ", kind: 'Check', enabled: false}", "ok null"},
            {"is_enabled", "{rid: " + wrap_rid + ", kind: 'Check'}", "ok false"},
            {"is_checked", "{rid: " + rid + ", kind: 'Menu'}",
             "err \"invalid args `rid` for command "
             "`plugin:menu|is_checked`: a Menu has no check\""},
            {"get", "{rid: " + rid + ", kind: 'Menu', id: 'nothing'}", "ok null"},
            {"remove_at", "{rid: " + rid + ", kind: 'Menu', position: 5}", "ok null"},
            {"set_as_help_menu_for_nsapp", "{rid: " + rid + "}",
             "err \"plugin:menu|set_as_help_menu_for_nsapp is only available on macOS\""},
            {"set_as_windows_menu_for_nsapp", "{rid: " + rid + "}",
             "err \"plugin:menu|set_as_windows_menu_for_nsapp is only available on macOS\""},
            {"text", "{rid: 99999, kind: 'Menu'}", "err " + json_string_literal(unknown_resource(99999))},
        };
        for (const auto& s : steps) EXPECT_EQ(call(main, "plugin:menu|" + s.command, s.args), s.answer) << s.command;
        expected[0].children[1] = entry(K::Check, "Wrap", false, false);
        EXPECT_EQ(bar_of(main), expected);

        // A new item appended to the submenu shows up at its end.
        const std::string sub = call(main, "plugin:menu|items", "{rid: " + rid + ", kind: 'Menu'}");
        ASSERT_TRUE(sub.ends_with(",\"Submenu\"]]")) << sub;
        const std::string sub_rid = rid_of("ok " + sub.substr(4, sub.size() - 5));
        const std::string item =
            call(main, "plugin:menu|new", "{kind: 'MenuItem', options: {id: 'last', text: 'Выход'}}");
        EXPECT_EQ(call(main, "plugin:menu|append",
                       "{rid: " + sub_rid + ", kind: 'Submenu', items: [[" + rid_of(item) + ", 'MenuItem']]}"),
                  "ok null");
        expected[0].children.push_back(entry(K::Item, "Выход"));
        EXPECT_EQ(bar_of(main), expected);

        // Prepended, inserted and removed at the top level; then the
        // application's menu, which every open window shows.
        const std::string extra = call(main, "plugin:menu|new", "{kind: 'Submenu', options: {text: 'Вид', items: []}}");
        const std::string help = call(main, "plugin:menu|new", "{kind: 'Submenu', options: {text: 'Справка'}}");
        EXPECT_EQ(call(main, "plugin:menu|prepend",
                       "{rid: " + rid + ", kind: 'Menu', items: [[" + rid_of(extra) + ", 'Submenu']]}"),
                  "ok null");
        EXPECT_EQ(call(main, "plugin:menu|insert",
                       "{rid: " + rid + ", kind: 'Menu', items: [[" + rid_of(help) + ", 'Submenu']], position: 2}"),
                  "ok null");
        EXPECT_EQ(call(main, "plugin:menu|insert",
                       "{rid: " + rid + ", kind: 'Menu', items: [[" + rid_of(help) + ", 'Submenu']], position: 9}"),
                  "err \"invalid args `position` for command `plugin:menu|insert`: past the end of the menu\"");
        expected.insert(expected.begin(), entry(K::Submenu, "Вид"));
        expected.push_back(entry(K::Submenu, "Справка"));
        EXPECT_EQ(bar_of(main), expected);
        EXPECT_EQ(call(main, "plugin:menu|remove",
                       "{rid: " + rid + ", kind: 'Menu', item: [" + rid_of(extra) + ", 'Submenu']}"),
                  "ok null");
        expected.erase(expected.begin());
        EXPECT_EQ(bar_of(main), expected);
        ASSERT_TRUE(create_startup_error_window(a, "Нет связи"));
        Window error = *a.get_window(kStartupErrorWindowLabel);
        const std::string app_menu = call(main, "plugin:menu|create_default", "{}");
        EXPECT_EQ(call(main, "plugin:menu|set_as_app_menu", "{rid: " + rid_of(app_menu) + "}"), "ok null");
        const std::vector<MenuEntry> file_menu{
            entry(K::Submenu, "File", true, false, "",
                  {entry(K::Item, "Close Window"), entry(K::Separator, ""), entry(K::Item, "Quit")})};
        EXPECT_EQ(bar_of(main), file_menu);
        EXPECT_EQ(bar_of(error), file_menu);
        EXPECT_EQ(call(main, "plugin:menu|set_as_window_menu", "{rid: " + rid + "}").substr(0, 4), "ok [");
        EXPECT_EQ(bar_of(main), expected);
        EXPECT_EQ(bar_of(error), file_menu);

        // Activating an item is announced to the pages.
        ASSERT_EQ(eval(main,
                       "window.menuGot = []; window.__VELMORA__.listen('menu', e => window.menuGot.push(e.payload));"
                       " true"),
                  "true");
        ASSERT_TRUE(wait_until([&] { return call(main, "plugin:app|version", "{}") == "ok \"0.5.5\""; }));
        ASSERT_TRUE(webview::activate_menu_bar_entry(main, {0, 0}));
        EXPECT_TRUE(wait_until([&] { return eval(main, "JSON.stringify(window.menuGot)") == "\"[\\\"open\\\"]\""; }))
            << eval(main, "JSON.stringify(window.menuGot)");
      });
}

}  // namespace
}  // namespace velmora::shell
