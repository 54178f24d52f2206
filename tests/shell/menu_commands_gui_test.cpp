// The menu module as the backend's page in window "main" calls it: a menu
// built from the page, shown as the window's menu bar and read back from
// the toolkit, changed item by item (in place, and only in the bars that
// hold the item), its items activated, the menus that only another system
// has refused, the bounds of menus, items with icons and pop-up menus.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "base/json/reader.hpp"
#include "main_page.hpp"
#include "shell/launcher.hpp"
#include "shell/menu_nodes.hpp"
#include "shell/resource_table.hpp"
#include "shell/windows.hpp"
#include "webview/menu_bar.hpp"
#include "webview/toolkit_objects.hpp"

namespace velmora::shell {
namespace {

using testing::byte_list;
using testing::eval;
using testing::kTwoPixelPng;
using testing::kTwoPixels;
using testing::new_bar_items;
using testing::page_call;
using testing::rid_of;
using testing::wait_until;
using testing::with_main_page;
using webview::App;
using webview::MenuEntry;
using webview::Window;

// Builds a MenuEntry field by field, as the bar reads back. The defaults describe an enabled,
// unchecked entry with no accelerator and no children. The icon is left as MenuEntry's own
// default, so entries built here compare as having no picture.
MenuEntry entry(MenuEntry::Kind kind, std::string text, bool enabled = true, bool checked = false,
                std::string accelerator = "", std::vector<MenuEntry> children = {}) {
  MenuEntry made;
  made.kind = kind;
  made.text = std::make_shared<const std::string>(std::move(text));
  made.enabled = enabled;
  made.checked = checked;
  made.accelerator = std::move(accelerator);
  made.children = std::move(children);
  return made;
}

// Reads the window's bar back through the toolkit. A failed read is recorded as a test failure
// and, like a window that shows no bar, yields std::nullopt, so a comparison against an expected
// bar then fails as well.
std::optional<std::vector<MenuEntry>> bar_of(const Window& w) {
  auto bar = webview::read_menu_bar(w);
  EXPECT_TRUE(bar) << bar.error();
  return bar ? *bar : std::nullopt;
}

TEST(MenuCommands, AMenuBuiltByThePageIsTheWindowsMenuBar) {
  with_main_page([](App& a, const Window& main) {
    // No menu has been set on "main" yet, so it shows no bar at all rather than an empty one.
    EXPECT_EQ(bar_of(main), std::nullopt);

    // The page builds one Menu holding a single submenu with four entries. The answer is a JSON
    // list that starts with the new resource id and ends with the menu's id.
    const std::string menu = page_call(main, "plugin:menu|new", R"({kind: 'Menu', options: {id: 'bar', items: [
            {text: 'Файл', items: [
              {id: 'open', text: 'Открыть…', accelerator: 'CmdOrCtrl+O'},
              {id: 'wrap', text: 'Перенос строк', checked: true},
              {item: 'Separator'},
              {id: 'off', text: 'Недоступно', enabled: false}]}]}})");
    ASSERT_TRUE(menu.starts_with("ok [")) << menu;
    // Where the page gives an id, the answer's last element is that id, here "bar".
    EXPECT_TRUE(menu.ends_with(",\"bar\"]")) << menu;
    const std::string rid = rid_of(menu);
    // The answer is null here because "main" showed no menu before. Further down, the same call on
    // a window that already shows a menu answers with a list instead.
    EXPECT_EQ(page_call(main, "plugin:menu|set_as_window_menu", "{rid: " + rid + "}"), "ok null");

    using K = MenuEntry::Kind;
    // The shape as the toolkit shows it. 'CmdOrCtrl+O' reads back as "<Primary>o", an item given
    // checked becomes a Check entry, a separator has empty text, and enabled: false is kept.
    std::vector<MenuEntry> expected{
        entry(K::Submenu, "Файл", true, false, "",
              {entry(K::Item, "Открыть…", true, false, "<Primary>o"), entry(K::Check, "Перенос строк", true, true),
               entry(K::Separator, ""), entry(K::Item, "Недоступно", false)})};
    EXPECT_EQ(bar_of(main), expected);

    // Items are reached by id and changed one by one; the bar follows.
    const std::string wrap = page_call(main, "plugin:menu|get", "{rid: " + rid + ", kind: 'Menu', id: 'wrap'}");
    // An item created with a checked option is answered as kind "Check", which is the kind the
    // following steps must pass.
    ASSERT_TRUE(wrap.ends_with(",\"wrap\",\"Check\"]")) << wrap;
    const std::string wrap_rid = rid_of(wrap);
    // One page call with the exact answer it must give, the "plugin:menu|" prefix left off.
    struct Step {
      std::string command;
      std::string args;
      std::string answer;
    };
    // The steps run in order and each read sees the change made before it, so reordering them
    // changes the expected answers. A check read on a Menu is refused as a bad `rid`. An unknown
    // id answers null. remove_at past the end answers null rather than an error, unlike insert
    // further down. An id the table does not hold gives unknown_resource's text.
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
    // EXPECT rather than ASSERT, so every step runs and a failure names its command.
    for (const auto& s : steps) EXPECT_EQ(page_call(main, "plugin:menu|" + s.command, s.args), s.answer) << s.command;
    // After the steps the second child reads "Wrap", disabled and unchecked. The remove_at past
    // the end left the bar as it was.
    expected[0].children[1] = entry(K::Check, "Wrap", false, false);
    EXPECT_EQ(bar_of(main), expected);

    // A new item appended to the submenu shows up at its end.
    const std::string sub = page_call(main, "plugin:menu|items", "{rid: " + rid + ", kind: 'Menu'}");
    // items lists each top-level entry as a list whose last element is its kind. The menu holds
    // only the submenu.
    ASSERT_TRUE(sub.ends_with(",\"Submenu\"]]")) << sub;
    // Strips "ok [" and the final "]" so that rid_of sees the one inner list. For example, "ok
    // [[7,…,\"Submenu\"]]" becomes "ok [7,…,\"Submenu\"]", which gives "7".
    const std::string sub_rid = rid_of("ok " + sub.substr(4, sub.size() - 5));
    // A free item, placed afterwards by passing its [rid, kind] pair.
    const std::string item =
        page_call(main, "plugin:menu|new", "{kind: 'MenuItem', options: {id: 'last', text: 'Выход'}}");
    EXPECT_EQ(page_call(main, "plugin:menu|append",
                        "{rid: " + sub_rid + ", kind: 'Submenu', items: [[" + rid_of(item) + ", 'MenuItem']]}"),
              "ok null");
    // The appended item shows at the end of the submenu, after the disabled one.
    expected[0].children.push_back(entry(K::Item, "Выход"));
    EXPECT_EQ(bar_of(main), expected);

    // Prepended, inserted and removed at the top level; then the
    // application's menu, which every open window shows.
    const std::string extra =
        page_call(main, "plugin:menu|new", "{kind: 'Submenu', options: {text: 'Вид', items: []}}");
    // A Submenu given no items option reads back as an empty submenu, like "Вид".
    const std::string help = page_call(main, "plugin:menu|new", "{kind: 'Submenu', options: {text: 'Справка'}}");
    // Prepending makes the top level [Вид, Файл].
    EXPECT_EQ(page_call(main, "plugin:menu|prepend",
                        "{rid: " + rid + ", kind: 'Menu', items: [[" + rid_of(extra) + ", 'Submenu']]}"),
              "ok null");
    // With two entries, position 2 is the end, which is allowed. Position 9 is refused, and the
    // refused call leaves the menu as it was.
    EXPECT_EQ(page_call(main, "plugin:menu|insert",
                        "{rid: " + rid + ", kind: 'Menu', items: [[" + rid_of(help) + ", 'Submenu']], position: 2}"),
              "ok null");
    EXPECT_EQ(page_call(main, "plugin:menu|insert",
                        "{rid: " + rid + ", kind: 'Menu', items: [[" + rid_of(help) + ", 'Submenu']], position: 9}"),
              "err \"invalid args `position` for command `plugin:menu|insert`: past the end of the menu\"");
    // Expected top level: Вид, Файл, Справка.
    expected.insert(expected.begin(), entry(K::Submenu, "Вид"));
    expected.push_back(entry(K::Submenu, "Справка"));
    EXPECT_EQ(bar_of(main), expected);
    // remove takes one [rid, kind] pair under `item`, not a list.
    EXPECT_EQ(page_call(main, "plugin:menu|remove",
                        "{rid: " + rid + ", kind: 'Menu', item: [" + rid_of(extra) + ", 'Submenu']}"),
              "ok null");
    // Removing "Вид" brings the bar back to Файл, Справка.
    expected.erase(expected.begin());
    EXPECT_EQ(bar_of(main), expected);
    // A second window, so that the application menu can be seen reaching a window other than the
    // one that set it.
    ASSERT_TRUE(create_startup_error_window(a, "Нет связи"));
    Window error = *a.get_window(kStartupErrorWindowLabel);
    // create_default answers with the default menu's resource, which reads back as the File
    // submenu checked just below.
    const std::string app_menu = page_call(main, "plugin:menu|create_default", "{}");
    EXPECT_EQ(page_call(main, "plugin:menu|set_as_app_menu", "{rid: " + rid_of(app_menu) + "}"), "ok null");
    const std::vector<MenuEntry> file_menu{
        entry(K::Submenu, "File", true, false, "",
              {entry(K::Item, "Close Window"), entry(K::Separator, ""), entry(K::Item, "Quit")})};
    // Both windows show the application menu, since neither has a window menu of its own now.
    EXPECT_EQ(bar_of(main), file_menu);
    EXPECT_EQ(bar_of(error), file_menu);
    // Setting the window menu again answers with a list, not null. Afterwards "main" shows its own
    // menu while the other window keeps the application's.
    EXPECT_EQ(page_call(main, "plugin:menu|set_as_window_menu", "{rid: " + rid + "}").substr(0, 4), "ok [");
    EXPECT_EQ(bar_of(main), expected);
    EXPECT_EQ(bar_of(error), file_menu);

    // Activating an item is announced to the pages.
    ASSERT_TRUE(testing::listen_menu_events(main));
    // The path {0, 0} is the first top-level entry's first child, the "open" item of "Файл".
    ASSERT_TRUE(webview::activate_menu_bar_entry(main, {0, 0}));
    // The event reaches the page asynchronously, so it is polled rather than read once.
    EXPECT_TRUE(wait_until([&] { return testing::menu_events(main) == R"(["open"])"; })) << testing::menu_events(main);
  });
}

TEST(MenuCommands, ASubmenuCannotHoldItselfAndHowLargeMenusGrowIsBounded) {
  with_main_page([](App&, const Window& main) {
    // Builds the exact refusal text for the `items` argument of `command`.
    const auto err = [](const std::string& command, const std::string& text) {
      return "err " + json_string_literal("invalid args `items` for command `plugin:menu|" + command + "`: " + text);
    };
    const std::string loop = rid_of(page_call(main, "plugin:menu|new", "{kind: 'Submenu', options: {id: 'loop'}}"));
    const std::string inner = rid_of(page_call(main, "plugin:menu|new", "{kind: 'Submenu', options: {id: 'inner'}}"));
    // Placing a submenu in itself is refused, naming both ids.
    EXPECT_EQ(page_call(main, "plugin:menu|append", "{rid: " + loop + ", items: [[" + loop + ", 'Submenu']]}"),
              err("append", "a menu cannot hold itself: \"loop\" cannot be placed in \"loop\""));
    // inner placed in loop is accepted. From here on, loop holds inner.
    EXPECT_EQ(page_call(main, "plugin:menu|append", "{rid: " + loop + ", items: [[" + inner + ", 'Submenu']]}"),
              "ok null");
    // Putting loop into inner would close a cycle through the holder, so it is refused with "which
    // it holds". insert is refused the same way.
    EXPECT_EQ(page_call(main, "plugin:menu|prepend", "{rid: " + inner + ", items: [[" + loop + ", 'Submenu']]}"),
              err("prepend", "a menu cannot hold itself: \"loop\" cannot be placed in \"inner\", which it holds"));
    EXPECT_EQ(
        page_call(main, "plugin:menu|insert", "{rid: " + inner + ", items: [[" + loop + ", 'Submenu']], position: 0}"),
        err("insert", "a menu cannot hold itself: \"loop\" cannot be placed in \"inner\", which it holds"));
    // The look-up that used to run away on such a menu ends.
    EXPECT_EQ(page_call(main, "plugin:menu|get", "{rid: " + loop + ", id: 'unknown'}"), "ok null");
    // The refused prepend and insert left inner empty.
    EXPECT_EQ(page_call(main, "plugin:menu|items", "{rid: " + inner + "}"), "ok []");

    // The deepest chain that may be built is the window's menu bar, whole;
    // one level more is refused and the bar stays as it was.
    const std::string bar = rid_of(page_call(main, "plugin:menu|new", "{kind: 'Menu', options: {id: 'deep'}}"));
    // Holds the deepest submenu so far. The Menu counts as level 1, so the loop adds levels 2 to
    // kMaxMenuLevels, which is kMaxMenuLevels − 1 submenus, each inside the one before.
    std::string above = bar;
    for (std::size_t level = 2; level <= kMaxMenuLevels; ++level) {
      const std::string made = rid_of(
          page_call(main, "plugin:menu|new", "{kind: 'Submenu', options: {text: 'L" + std::to_string(level) + "'}}"));
      ASSERT_EQ(page_call(main, "plugin:menu|append", "{rid: " + above + ", items: [[" + made + ", 'Submenu']]}"),
                "ok null")
          << level;
      above = made;
    }
    // The full chain becomes the bar, showing that the deepest permitted chain can be shown whole.
    EXPECT_EQ(page_call(main, "plugin:menu|set_as_window_menu", "{rid: " + bar + "}"), "ok null");
    // Counts the shown levels by following each first entry's children. No bar gives 0, an empty
    // bar gives 1, and a bar holding one empty submenu gives 1 + 1 = 2.
    const auto depth_of = [](std::optional<std::vector<MenuEntry>> shown) {
      std::size_t depth = shown ? 1 : 0;
      for (; shown && !shown->empty(); shown = (*shown)[0].children) ++depth;
      return depth;
    };
    EXPECT_EQ(depth_of(bar_of(main)), kMaxMenuLevels);
    // A submenu given inline below the deepest level would make one level too many, so it is
    // refused.
    EXPECT_EQ(page_call(main, "plugin:menu|append", "{rid: " + above + ", items: [{text: 'one more', items: []}]}"),
              err("append", "menus may nest at most 32 levels deep"));
    // The refusal added nothing to the deepest submenu, and the bar keeps its depth.
    EXPECT_EQ(page_call(main, "plugin:menu|items", "{rid: " + above + "}"), "ok []");
    EXPECT_EQ(depth_of(bar_of(main)), kMaxMenuLevels);

    // So are the bytes a menu holds, every place of an item counted: 32
    // places of half a MiB fit, a 33rd does not, nor does a longer text.
    const std::string made =
        page_call(main, "plugin:menu|new", "{kind: 'MenuItem', options: {id: 'big', text: 'x'.repeat((1 << 19) - 3)}}");
    // Only the first 300 characters are printed, so a failure does not dump the long text.
    ASSERT_TRUE(made.starts_with("ok [")) << made.substr(0, 300);
    const std::string big = rid_of(made);
    const std::string wide = rid_of(page_call(main, "plugin:menu|new", "{kind: 'Menu'}"));
    // The same item placed 32 times. Each place is counted towards the limit on its own.
    const std::string places = "Array(32).fill([" + big + ", 'MenuItem'])";
    EXPECT_EQ(page_call(main, "plugin:menu|append", "{rid: " + wide + ", items: " + places + "}"), "ok null");
    const std::string too_much =
        "a menu may hold at most 16 MiB of text and icons in its entries, counting those of its submenus wherever "
        "they appear";
    // A 33rd place of the same item exceeds the 16 MiB bound.
    EXPECT_EQ(page_call(main, "plugin:menu|append", "{rid: " + wide + ", items: [[" + big + ", 'MenuItem']]}"),
              err("append", too_much));
    // Growing the text to 1 << 19 would push the 32 places it already holds past the bound, so
    // set_text is refused on `text`.
    EXPECT_EQ(page_call(main, "plugin:menu|set_text", "{rid: " + big + ", text: 'x'.repeat(1 << 19)}"),
              "err " + json_string_literal("invalid args `text` for command `plugin:menu|set_text`: " + too_much));
    // Shrinking the item's text to one byte frees room, so the 33rd place now fits.
    EXPECT_EQ(page_call(main, "plugin:menu|set_text", "{rid: " + big + ", text: 'x'}"), "ok null");
    EXPECT_EQ(page_call(main, "plugin:menu|append", "{rid: " + wide + ", items: [[" + big + ", 'MenuItem']]}"),
              "ok null");
  });
}

TEST(MenuCommands, AChangedItemChangesInPlaceAndOnlyBarsHoldingAChangedMenuAreBuiltAgain) {
  with_main_page([](App& a, const Window& main) {
    // A second window, to show that a change rebuilds only the bars that hold the changed menu.
    ASSERT_TRUE(create_startup_error_window(a, "Нет связи"));
    const Window other = *a.get_window(kStartupErrorWindowLabel);
    // The item "i" is given icon: null and reads back as a plain item.
    const std::string menu = page_call(main, "plugin:menu|new", R"({kind: 'Menu', options: {items: [
            {id: 'sub', text: 'Правка', items: [{id: 'a', text: 'Копировать'}, {id: 'i', text: 'Вставить', icon: null},
                                               {id: 'k', text: 'Перенос', checked: false}]}]}})");
    const std::string other_menu =
        page_call(main, "plugin:menu|new", "{kind: 'Menu', options: {items: [{id: 'c', text: 'Закрыть'}]}}");
    // An item held by no menu. Changing it touches no bar.
    const std::string free = page_call(main, "plugin:menu|new", "{kind: 'MenuItem', options: {text: 'Нигде'}}");
    EXPECT_EQ(page_call(main, "plugin:menu|set_as_window_menu", "{rid: " + rid_of(menu) + "}"), "ok null");
    // `label` sends the menu to the named window instead of the calling one.
    EXPECT_EQ(page_call(main, "plugin:menu|set_as_window_menu",
                        "{rid: " + rid_of(other_menu) +
                            ", label: " + json_string_literal(std::string(kStartupErrorWindowLabel)) + "}"),
              "ok null");
    // Looks up an entry by id inside a held menu and returns that entry's resource id.
    const auto rid_in = [&](const std::string& held, const std::string& id) {
      return rid_of(page_call(main, "plugin:menu|get", "{rid: " + rid_of(held) + ", id: '" + id + "'}"));
    };
    const std::string sub = rid_in(menu, "sub");
    const std::string item_a = rid_in(menu, "a");
    const std::string item_i = rid_in(menu, "i");
    const std::string item_k = rid_in(menu, "k");
    const std::string item_c = rid_in(other_menu, "c");

    using K = MenuEntry::Kind;
    std::vector<MenuEntry> in_main{
        entry(K::Submenu, "Правка", true, false, "",
              {entry(K::Item, "Копировать"), entry(K::Item, "Вставить"), entry(K::Check, "Перенос", true, false)})};
    std::vector<MenuEntry> in_other{entry(K::Item, "Закрыть")};
    // The item "a" in the first place it has.
    const auto copy = [&]() -> MenuEntry& { return in_main[0].children[0]; };
    struct Step {
      std::string command;
      std::string args;
      // Counted by new_bar_items, which marks every widget it sees.
      std::size_t new_in_main;  // item widgets made anew
      std::size_t new_in_other;
      std::function<void()> shown;  // what the bars show after it
    };
    // The counts follow from the shapes. An append to "sub" rebuilds all of main's bar: the
    // submenu, its three items and the new one make 5. Appending "a" to the other menu rebuilds
    // that bar: "Закрыть" and the new place make 2. A change to a single item makes no new
    // widgets.
    const std::vector<Step> steps{
        {"set_text", "{rid: " + rid_of(free) + ", text: 'Всё ещё нигде'}", 0, 0, [] {}},
        // A change of shape builds the bars that hold the menu again.
        {"append", "{rid: " + sub + ", kind: 'Submenu', items: [{text: 'Новый'}]}", 5, 0,
         [&] { in_main[0].children.push_back(entry(K::Item, "Новый")); }},
        {"append", "{rid: " + rid_of(other_menu) + ", items: [[" + item_a + ", 'MenuItem']]}", 0, 2,
         [&] { in_other.push_back(entry(K::Item, "Копировать")); }},
        // A change of an item changes its widget in every place it has.
        {"set_text", "{rid: " + item_a + ", text: 'Копия'}", 0, 0,
         [&] { copy().text = in_other[1].text = std::make_shared<const std::string>("Копия"); }},
        {"set_enabled", "{rid: " + item_a + ", enabled: false}", 0, 0,
         [&] { copy().enabled = in_other[1].enabled = false; }},
        {"set_accelerator", "{rid: " + item_a + ", accelerator: 'CmdOrCtrl+Shift+C'}", 0, 0,
         [&] { copy().accelerator = in_other[1].accelerator = "<Primary><Shift>c"; }},
        {"set_accelerator", "{rid: " + item_a + ", accelerator: null}", 0, 0,
         [&] { copy().accelerator = in_other[1].accelerator = ""; }},
        {"set_checked", "{rid: " + item_k + ", kind: 'Check', checked: true}", 0, 0,
         [&] { in_main[0].children[2].checked = true; }},
        {"set_text", "{rid: " + item_c + ", text: 'Выход'}", 0, 0,
         [&] { in_other[0].text = std::make_shared<const std::string>("Выход"); }},
        // An item that gains a picture needs a widget of another type: only
        // that one is made anew, where the old one stood.
        {"set_icon", "{rid: " + item_i + ", icon: " + byte_list(kTwoPixelPng) + "}", 1, 0,
         [&] { in_main[0].children[1].icon = std::make_shared<const webview::RgbaImage>(kTwoPixels); }},
        {"set_icon", "{rid: " + item_i + ", icon: {rgba: [5, 6, 7, 8], width: 1, height: 1}}", 0, 0,
         [&] {
           // The second icon change keeps the widget type that already shows a picture, so no
           // widget is made anew.
           in_main[0].children[1].icon =
               std::make_shared<const webview::RgbaImage>(webview::RgbaImage{{5, 6, 7, 8}, 1, 1});
         }},
    };
    // These first looks mark the widgets already built, 4 in main (submenu and three items) and 1
    // in the other window, so each later look counts only the widgets a step made.
    EXPECT_EQ(new_bar_items(a, main), 4u);
    EXPECT_EQ(new_bar_items(a, other), 1u);
    for (const auto& s : steps) {
      SCOPED_TRACE(s.command + " " + s.args);
      EXPECT_EQ(page_call(main, "plugin:menu|" + s.command, s.args), "ok null");
      // Updates the expected bars before they are compared below.
      s.shown();
      EXPECT_EQ(new_bar_items(a, main), s.new_in_main);
      EXPECT_EQ(new_bar_items(a, other), s.new_in_other);
      EXPECT_EQ(bar_of(main), in_main);
      EXPECT_EQ(bar_of(other), in_other);
    }
    // The widget made in place of the old one is activated as that was.
    ASSERT_TRUE(testing::listen_menu_events(main));
    // The path {0, 1} reaches item "i", whose widget was replaced when it gained its icon.
    ASSERT_TRUE(webview::activate_menu_bar_entry(main, {0, 1}));
    EXPECT_TRUE(wait_until([&] { return testing::menu_events(main) == R"(["i"])"; })) << testing::menu_events(main);
  });
}

// A plain item carrying a copy of `icon`.
MenuEntry icon_entry(std::string text, const webview::RgbaImage& icon) {
  MenuEntry e = entry(MenuEntry::Kind::Item, std::move(text));
  e.icon = std::make_shared<const webview::RgbaImage>(icon);
  return e;
}

// The labels of the pop-up menus mapped on the screen now, read on the main
// thread; one list per menu.
std::vector<std::vector<std::string>> mapped_popups(const App& app) {
  // Runs on the toolkit's thread. A pop-up menu sits in a toplevel window whose child is a
  // GtkMenu, and only menus that are mapped now are listed.
  auto read = app.post_and_wait([] {
    std::vector<std::vector<std::string>> out;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* l = toplevels; l; l = l->next) {
      GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
      if (!child || !GTK_IS_MENU(child) || !gtk_widget_get_mapped(child)) continue;
      std::vector<std::string> texts;
      GList* items = gtk_container_get_children(GTK_CONTAINER(child));
      for (GList* i = items; i; i = i->next) {
        // Children that are not menu items, and items with no label such as separators, are listed
        // as "".
        const char* label = GTK_IS_MENU_ITEM(i->data) ? gtk_menu_item_get_label(GTK_MENU_ITEM(i->data)) : nullptr;
        texts.emplace_back(label ? label : "");
      }
      g_list_free(items);
      out.push_back(std::move(texts));
    }
    g_list_free(toplevels);
    return out;
  });
  // A failed post yields one list holding the error text, so any comparison against expected menus
  // fails with the cause visible.
  return read ? *read : std::vector<std::vector<std::string>>{{"cannot read: " + read.error()}};
}

// Activates item `index` of the one mapped pop-up menu, as a click does.
bool click_popup_item(const App& app, std::size_t index) {
  // Uses the first mapped pop-up menu that has an item at `index`. The TRUE asks GTK to deactivate
  // the menu after activating the item.
  return app
      .post_and_wait([index] {
        bool clicked = false;
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* l = toplevels; l && !clicked; l = l->next) {
          GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
          if (!child || !GTK_IS_MENU(child) || !gtk_widget_get_mapped(child)) continue;
          GList* items = gtk_container_get_children(GTK_CONTAINER(child));
          // g_list_nth gives null when `index` is past the end, and the search then moves on to
          // the next mapped menu.
          if (GList* at = g_list_nth(items, guint(index))) {
            gtk_menu_shell_activate_item(GTK_MENU_SHELL(child), GTK_WIDGET(at->data), TRUE);
            clicked = true;
          }
          g_list_free(items);
        }
        g_list_free(toplevels);
        return clicked;
      })
      .value_or(false);
}

TEST(MenuCommands, IconItemsShowTheirPicturesAndAPopUpMenuOpensAndCloses) {
  with_main_page([](App& a, const Window& main) {
    // Icons from encoded bytes, from raw pixels and from an image the
    // page holds; an icon item without a picture is a plain item.
    const std::string image = page_call(main, "plugin:image|new", "{rgba: [1,2,3,4], width: 1, height: 1}");
    ASSERT_TRUE(image.starts_with("ok ")) << image;
    // Three icon sources: encoded PNG bytes, raw RGBA with its size, and the image resource by its
    // answer.
    const std::string menu =
        page_call(main, "plugin:menu|new",
                  "{kind: 'Menu', options: {items: [{text: 'Вид', items: [" +
                      std::string("{id: 'bytes', text: 'Байты', icon: ") + byte_list(kTwoPixelPng) +
                      "}, {id: 'raw', text: 'Пиксели', icon: {rgba: "
                      "[5,6,7,8], width: 1, height: 1}}, {id: 'held', "
                      "text: 'Своя', icon: " +
                      image.substr(3) + "}]}]}}");
    ASSERT_TRUE(menu.starts_with("ok [")) << menu;
    const std::string rid = rid_of(menu);
    EXPECT_EQ(page_call(main, "plugin:menu|set_as_window_menu", "{rid: " + rid + "}"), "ok null");
    // The PNG reads back as its decoded pixels, and the raw and held images read back as given.
    std::vector<MenuEntry> expected{
        entry(MenuEntry::Kind::Submenu, "Вид", true, false, "",
              {icon_entry("Байты", kTwoPixels), icon_entry("Пиксели", webview::RgbaImage{{5, 6, 7, 8}, 1, 1}),
               icon_entry("Своя", webview::RgbaImage{{1, 2, 3, 4}, 1, 1})})};
    EXPECT_EQ(bar_of(main), expected);

    // A picture larger than a menu icon is scaled down to fit.
    std::string big = "[";
    // 64 × 32 = 2048 pixels, all of the same colour.
    for (int i = 0; i < 64 * 32; ++i) big += std::string(i ? "," : "") + "10,20,30,255";
    big += "]";
    const std::string raw = rid_of(page_call(main, "plugin:menu|get", "{rid: " + rid + ", id: 'raw'}"));
    // Read back as 16 × 8: the width is scaled down to 16 and the 2:1 shape is kept.
    EXPECT_EQ(
        page_call(main, "plugin:menu|set_icon", "{rid: " + raw + ", icon: {rgba: " + big + ", width: 64, height: 32}}"),
        "ok null");
    auto bar = bar_of(main);
    ASSERT_TRUE(bar && bar->size() == 1 && (*bar)[0].children.size() == 3);
    const auto& scaled = (*bar)[0].children[1].icon;
    ASSERT_TRUE(scaled);
    EXPECT_EQ(scaled->width, 16u);
    EXPECT_EQ(scaled->height, 8u);
    // Since every pixel has one colour, the first pixel of the scaled picture still holds it.
    EXPECT_EQ(std::vector<std::uint8_t>(scaled->rgba.begin(), scaled->rgba.begin() + 4),
              (std::vector<std::uint8_t>{10, 20, 30, 255}));

    // Changed and taken away; refused where there is no icon or no picture.
    const std::string bytes = rid_of(page_call(main, "plugin:menu|get", "{rid: " + rid + ", id: 'bytes'}"));
    // A null icon takes the picture away, and the item then reads back with no icon.
    EXPECT_EQ(page_call(main, "plugin:menu|set_icon", "{rid: " + bytes + ", icon: null}"), "ok null");
    EXPECT_EQ(page_call(main, "plugin:menu|set_icon", "{rid: " + raw + ", icon: " + byte_list(kTwoPixelPng) + "}"),
              "ok null");
    expected[0].children[0].icon.reset();
    expected[0].children[1].icon = std::make_shared<const webview::RgbaImage>(kTwoPixels);
    EXPECT_EQ(bar_of(main), expected);
    // A Menu takes no icon, and the call is refused on `rid`.
    EXPECT_EQ(page_call(main, "plugin:menu|set_icon", "{rid: " + rid + ", icon: null}"),
              "err \"invalid args `rid` for command `plugin:menu|set_icon`: a Menu has no icon\"");
    // Three bytes are taken as an encoded picture and fail to decode.
    EXPECT_TRUE(page_call(main, "plugin:menu|new", "{kind: 'Icon', options: {text: 'x', icon: [1,2,3]}}")
                    .starts_with("err \"cannot decode the image"));
    // rgba without width and height matches none of the accepted icon shapes.
    EXPECT_EQ(page_call(main, "plugin:menu|new", "{kind: 'Icon', options: {text: 'x', icon: {rgba: [1]}}}"),
              "err \"invalid args `icon` for command `plugin:menu|new`: expected an image id, a path, the bytes "
              "of a picture or {rgba, width, height}\"");
    // The refused calls left the bar unchanged.
    EXPECT_EQ(bar_of(main), expected);

    // A pop-up menu: shown where the page asked, closed by a click on an
    // item, which the pages hear of.
    ASSERT_TRUE(testing::listen_menu_events(main));
    // No pop-up is mapped before the call.
    EXPECT_EQ(mapped_popups(a), (std::vector<std::vector<std::string>>{}));
    const std::string popup = page_call(main, "plugin:menu|new", R"({kind: 'Menu', options: {items: [
            {id: 'copy', text: 'Копировать'}, {item: 'Separator'}, {id: 'paste', text: 'Вставить'}]}})");
    // The position is taken in logical pixels, as the refusal further down states.
    EXPECT_EQ(page_call(main, "plugin:menu|popup", "{rid: " + rid_of(popup) + ", kind: 'Menu', at: {x: 40, y: 30}}"),
              "ok null");
    const std::vector<std::vector<std::string>> shown{{"Копировать", "", "Вставить"}};
    std::vector<std::vector<std::string>> seen;
    // seen keeps the last read, so a timeout prints what was actually mapped.
    EXPECT_TRUE(wait_until([&] { return (seen = mapped_popups(a)) == shown; })) << ::testing::PrintToString(seen);
    // Index 2 is "Вставить". Index 1 is the separator.
    ASSERT_TRUE(click_popup_item(a, 2));
    EXPECT_TRUE(wait_until([&] { return mapped_popups(a).empty(); }));
    // listen_menu_events emptied the collected list, so only the pop-up's "paste" is expected, not
    // any earlier event.
    EXPECT_TRUE(wait_until([&] { return testing::menu_events(main) == R"(["paste"])"; })) << testing::menu_events(main);
    // An `at` that is not {x, y} in numbers is refused, and no menu is shown.
    EXPECT_EQ(page_call(main, "plugin:menu|popup", "{rid: " + rid_of(popup) + ", kind: 'Menu', at: {x: 'a'}}"),
              "err \"invalid args `at` for command `plugin:menu|popup`: expected {x, y} in logical pixels\"");
    EXPECT_EQ(mapped_popups(a), (std::vector<std::vector<std::string>>{}));
  });
}

}  // namespace
}  // namespace velmora::shell
