// The tray module as the backend's page in window "main" calls it: the icon
// becomes a status item on the session bus, registered with the desktop's
// watcher (here a fake one that appears only after the icon was made), and
// the item's properties and exported menu are read back over the bus as a
// desktop reads them; the page's changes follow, a check item clicked in
// the tray's menu or a window's bar shows its new tick in all of them, and
// a removed icon leaves the bus.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "base/json/reader.hpp"
#include "main_page.hpp"
#include "webview/image_decode.hpp"
#include "webview/menu_bar.hpp"
#include "webview/toolkit_objects.hpp"

namespace velmora::shell {
namespace {

using namespace testing;
using webview::App;
using webview::RgbaImage;
using webview::Window;

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";

std::optional<RgbaImage> picture_in(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream bytes;
  bytes << in.rdbuf();
  const std::string text = bytes.str();
  auto image = webview::decode_image(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (!image) return std::nullopt;
  return *image;
}

// The desktop's side: this process's session bus connection (the one the
// status items are exported on) calling the items as a host does.
struct Desktop {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ~Desktop() {
    if (bus) g_object_unref(bus);
  }
  std::string unique_name() const { return bus ? g_dbus_connection_get_unique_name(bus) : ""; }

  // The reply, or nullptr with `error` set.
  GVariant* call(const std::string& path, const char* interface, const char* method, GVariant* parameters,
                 std::string* error = nullptr) const {
    GError* failure = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, unique_name().c_str(), path.c_str(), interface, method,
                                                  parameters, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                  int(velmora::testing::kPatience.count()), nullptr, &failure);
    if (!reply) {
      if (error) *error = failure ? failure->message : "no reply";
      if (failure) g_error_free(failure);
    }
    return reply;
  }

  // The item's text properties (strings and object paths); empty when the
  // item is not on the bus.
  std::map<std::string, std::string> item(const std::string& path) const {
    std::map<std::string, std::string> out;
    GVariant* reply = call(path, "org.freedesktop.DBus.Properties", "GetAll", g_variant_new("(s)", kItemInterface));
    if (!reply) return out;
    GVariantIter* properties = nullptr;
    g_variant_get(reply, "(a{sv})", &properties);
    const gchar* name = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_loop(properties, "{&sv}", &name, &value))
      if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH))
        out[name] = g_variant_get_string(value, nullptr);
    g_variant_iter_free(properties);
    g_variant_unref(reply);
    return out;
  }

  struct MenuItem {
    int id = 0;
    std::string label;
    std::optional<RgbaImage> icon;
    int toggle_state = -1;  // 1 ticked, 0 not, -1 not a check item
  };
  // The top level of the exported menu at `path`, as a host lays it out.
  std::vector<MenuItem> menu(const std::string& path) const {
    std::vector<MenuItem> out;
    const gchar* none[] = {nullptr};
    GVariant* reply = call(path, "com.canonical.dbusmenu", "GetLayout", g_variant_new("(ii^as)", 0, 1, none));
    if (!reply) return out;
    guint revision = 0;
    GVariant* root = nullptr;
    g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      MenuItem item;
      GVariant* properties = nullptr;
      g_variant_get(child, "(i@a{sv}av)", &item.id, &properties, nullptr);
      if (GVariant* label = g_variant_lookup_value(properties, "label", G_VARIANT_TYPE_STRING)) {
        item.label = g_variant_get_string(label, nullptr);
        g_variant_unref(label);
      }
      if (GVariant* state = g_variant_lookup_value(properties, "toggle-state", G_VARIANT_TYPE_INT32)) {
        item.toggle_state = g_variant_get_int32(state);
        g_variant_unref(state);
      }
      if (GVariant* icon = g_variant_lookup_value(properties, "icon-data", G_VARIANT_TYPE_BYTESTRING)) {
        gsize size = 0;
        const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(icon, &size, 1));
        if (auto decoded = webview::decode_image(std::span(data, size))) item.icon = *decoded;
        g_variant_unref(icon);
      }
      g_variant_unref(properties);
      g_variant_unref(child);
      g_variant_unref(boxed);
      out.push_back(std::move(item));
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(reply);
    return out;
  }

  // A click on the exported menu item `id`, as a host sends it.
  bool click(const std::string& path, int id) const {
    GVariant* reply = call(path, "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    if (reply) g_variant_unref(reply);
    return reply != nullptr;
  }
};

std::vector<std::string> labels(const std::vector<Desktop::MenuItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item.label);
  return out;
}

TEST(TrayCommands, AnIconOfTheBackendPageIsAStatusItemTheDesktopReads) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() /
      ("velmora-tray-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
       std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder / "second");
  std::ofstream(folder / "two.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(kTwoPixelPng.data()), std::streamsize(kTwoPixelPng.size()));
  with_main_page([&](App&, const Window& main) {
    const std::string menu = page_call(main, "plugin:menu|new",
                                       R"({kind: 'Menu', options: {items: [
            {id: 'show', text: 'Показать окно'},
            {id: 'leave', text: 'Выйти', icon: )" +
                                           byte_list(kTwoPixelPng) + R"(}]}})");
    ASSERT_TRUE(menu.starts_with("ok [")) << menu;
    const std::string menu_rid = rid_of(menu);

    // Made before any watcher is on the bus: the item waits for one.
    const std::string made = page_call(main, "plugin:tray|new",
                                       "{options: {id: 'velmora', icon: " + byte_list(kTwoPixelPng) + ", menu: [" +
                                           menu_rid + ", 'Menu'], title: 'Velmora', tooltip: 'Подсказка'," +
                                           " tempDirPath: " + json_string_literal(folder.string()) +
                                           ", iconAsTemplate: true, menuOnLeftClick: false}, handler: 7}");
    ASSERT_EQ(made, "ok [" + rid_of(made) + ",\"velmora\"]");
    const std::string rid = rid_of(made);
    const std::string path = "/org/ayatana/NotificationItem/velmora";

    FakeTrayWatcher watcher;
    ASSERT_TRUE(watcher.owned());
    Desktop desktop;
    ASSERT_TRUE(desktop.bus);
    ASSERT_TRUE(watcher.registered(desktop.unique_name(), path));

    auto item = desktop.item(path);
    EXPECT_EQ(item["Id"], "velmora");
    EXPECT_EQ(item["Status"], "Active");
    EXPECT_EQ(item["Title"], "Velmora");
    EXPECT_EQ(item["XAyatanaLabel"], "Velmora");
    EXPECT_EQ(item["IconThemePath"], "");
    const std::filesystem::path first_icon = item["IconName"];
    EXPECT_EQ(first_icon.parent_path(), folder);
    EXPECT_EQ(picture_in(first_icon), kTwoPixels);

    // The exported menu: its items, the icon's pixels, a click.
    const std::string menu_path = item["Menu"];
    ASSERT_FALSE(menu_path.empty());
    std::vector<Desktop::MenuItem> exported;
    ASSERT_TRUE(wait_until([&] {
      exported = desktop.menu(menu_path);
      return labels(exported) == std::vector<std::string>{"Показать окно", "Выйти"};
    })) << ::testing::PrintToString(labels(exported));
    EXPECT_EQ(exported[0].icon, std::nullopt);
    EXPECT_EQ(exported[1].icon, kTwoPixels);
    ASSERT_TRUE(listen_menu_events(main));
    EXPECT_TRUE(desktop.click(menu_path, exported[0].id));
    EXPECT_TRUE(wait_until([&] { return menu_events(main) == R"(["show"])"; })) << menu_events(main);

    // The page's changes, each with what the desktop then reads; the
    // properties not named stay as they were.
    const std::string image = rid_of(page_call(main, "plugin:image|new", "{rgba: [9,8,7,255], width: 1, height: 1}"));
    struct Step {
      std::string command;
      std::string args;
      std::string answer;  // the whole answer, or how an error begins
      std::map<std::string, std::string> changed;
    };
    const std::vector<Step> steps{
        {"set_visible", "{visible: false}", "ok null", {{"Status", "Passive"}}},
        {"set_visible", "{visible: true}", "ok null", {{"Status", "Active"}}},
        {"set_title",
         "{title: 'Два сообщения'}",
         "ok null",
         {{"Title", "Два сообщения"}, {"XAyatanaLabel", "Два сообщения"}}},
        {"set_tooltip", "{tooltip: 'Другая'}", "ok null", {}},
        {"set_icon_as_template", "{asTemplate: false}", "ok null", {}},
        {"set_show_menu_on_left_click", "{onLeft: true}", "ok null", {}},
        {"set_visible",
         "{visible: 'yes'}",
         "err \"invalid args `visible` for command `plugin:tray|set_visible`: expected a boolean\"",
         {}},
        {"set_temp_dir_path",
         "{path: 'relative'}",
         "err \"invalid args `path` for command `plugin:tray|set_temp_dir_path`: expected an absolute folder "
         "path\"",
         {}},
        {"set_icon", "{icon: [1, 2, 3]}", "err \"cannot decode the image", {}},
    };
    for (const auto& s : steps) {
      SCOPED_TRACE(s.command + " " + s.args);
      auto expected = desktop.item(path);
      for (const auto& [name, value] : s.changed) expected[name] = value;
      const std::string answer = page_call(main, "plugin:tray|" + s.command, "{rid: " + rid + ", " + s.args.substr(1));
      if (s.answer.ends_with("\""))
        EXPECT_EQ(answer, s.answer);
      else
        EXPECT_TRUE(answer.starts_with(s.answer)) << answer;
      EXPECT_EQ(desktop.item(path), expected);
    }

    // A new picture is a new file; the old one goes.
    EXPECT_EQ(page_call(main, "plugin:tray|set_icon", "{rid: " + rid + ", icon: " + image + "}"), "ok null");
    const std::filesystem::path second_icon = desktop.item(path)["IconName"];
    EXPECT_NE(second_icon, first_icon);
    EXPECT_EQ(second_icon.parent_path(), folder);
    EXPECT_EQ(picture_in(second_icon), (RgbaImage{{9, 8, 7, 255}, 1, 1}));
    EXPECT_FALSE(std::filesystem::exists(first_icon));
    // Another folder, and a picture from a file with the template flag.
    EXPECT_EQ(page_call(main, "plugin:tray|set_temp_dir_path",
                        "{rid: " + rid + ", path: " + json_string_literal((folder / "second").string()) + "}"),
              "ok null");
    EXPECT_EQ(page_call(main, "plugin:tray|set_icon_with_as_template",
                        "{rid: " + rid + ", icon: " + json_string_literal((folder / "two.png").string()) +
                            ", asTemplate: true}"),
              "ok null");
    item = desktop.item(path);
    const std::filesystem::path third_icon = item["IconName"];
    EXPECT_EQ(third_icon.parent_path(), folder / "second");
    EXPECT_EQ(item["IconThemePath"], "");
    EXPECT_EQ(picture_in(third_icon), kTwoPixels);
    EXPECT_FALSE(std::filesystem::exists(second_icon));
    EXPECT_EQ(page_call(main, "plugin:tray|set_icon", "{rid: " + rid + ", icon: null}"), "ok null");
    EXPECT_EQ(desktop.item(path)["IconName"], "");
    EXPECT_FALSE(std::filesystem::exists(third_icon));

    // The menu follows the page's menu, a changed item in place (the
    // desktop knows it by the same id); none leaves an empty one.
    const std::string show = rid_of(page_call(main, "plugin:menu|get", "{rid: " + menu_rid + ", id: 'show'}"));
    EXPECT_EQ(page_call(main, "plugin:menu|set_text", "{rid: " + show + ", text: 'Открыть'}"), "ok null");
    std::vector<Desktop::MenuItem> changed;
    EXPECT_TRUE(wait_until([&] {
      changed = desktop.menu(desktop.item(path)["Menu"]);
      return labels(changed) == std::vector<std::string>{"Открыть", "Выйти"};
    }));
    ASSERT_EQ(changed.size(), 2u);
    EXPECT_EQ(changed[0].id, exported[0].id);
    EXPECT_EQ(page_call(main, "plugin:tray|set_menu", "{rid: " + rid + ", menu: null}"), "ok null");
    EXPECT_TRUE(wait_until([&] { return desktop.menu(desktop.item(path)["Menu"]).empty(); }));
    EXPECT_EQ(page_call(main, "plugin:tray|set_menu", "{rid: " + rid + ", menu: [" + show + ", 'MenuItem']}"),
              "err \"invalid args `menu` for command `plugin:tray|set_menu`: a MenuItem is not a menu\"");
    EXPECT_EQ(page_call(main, "plugin:tray|set_menu", "{rid: " + rid + ", menu: [" + menu_rid + ", 'Menu']}"),
              "ok null");
    EXPECT_TRUE(wait_until([&] { return desktop.menu(desktop.item(path)["Menu"]).size() == 2; }));

    // Found by id, from this page under a new rid; ids are one tray each.
    const std::string found = page_call(main, "plugin:tray|get_by_id", "{id: 'velmora'}");
    ASSERT_TRUE(found.starts_with("ok ")) << found;
    EXPECT_NE(rid_of(found), rid);
    EXPECT_EQ(page_call(main, "plugin:tray|set_title", "{rid: " + rid_of(found) + ", title: 'Найден'}"), "ok null");
    EXPECT_EQ(desktop.item(path)["Title"], "Найден");
    EXPECT_EQ(page_call(main, "plugin:tray|get_by_id", "{id: 'other'}"), "ok null");
    EXPECT_EQ(page_call(main, "plugin:tray|new", "{options: {id: 'velmora'}}"),
              "err \"a tray icon with the id \\\"velmora\\\" already exists\"");
    EXPECT_TRUE(page_call(main, "plugin:tray|new", "{options: {id: 'broken', icon: [1, 2, 3]}}")
                    .starts_with("err \"cannot decode the image"));
    EXPECT_EQ(page_call(main, "plugin:tray|get_by_id", "{id: 'broken'}"), "ok null");

    // An icon without an id gets one of its own.
    const std::string unnamed = page_call(main, "plugin:tray|new", "{options: {}}");
    auto parsed = base::parse_json(unnamed.substr(3));
    ASSERT_TRUE(parsed && parsed->is_list() && parsed->as_list().size() == 2 && parsed->as_list()[1].is_string())
        << unnamed;
    const std::string unnamed_id = parsed->as_list()[1].as_string();
    EXPECT_NE(unnamed_id, "");
    EXPECT_EQ(page_call(main, "plugin:tray|get_by_id", "{id: " + json_string_literal(unnamed_id) + "}").substr(0, 3),
              "ok ");
    EXPECT_EQ(page_call(main, "plugin:tray|remove_by_id", "{id: " + json_string_literal(unnamed_id) + "}"), "ok null");

    // A page that releases its handle of a tray removes the tray.
    const std::string closing = page_call(main, "plugin:tray|new", "{options: {id: 'closing'}}");
    const std::string closing_path = "/org/ayatana/NotificationItem/closing";
    EXPECT_TRUE(wait_until([&] { return desktop.item(closing_path)["Id"] == "closing"; }));
    EXPECT_EQ(page_call(main, "plugin:resources|close", "{rid: " + rid_of(closing) + "}"), "ok null");
    EXPECT_TRUE(wait_until([&] { return desktop.item(closing_path).empty(); }));
    EXPECT_EQ(page_call(main, "plugin:tray|get_by_id", "{id: 'closing'}"), "ok null");

    // Removed: the item leaves the bus, its picture its folder, and the
    // page's rids name nothing live.
    EXPECT_EQ(page_call(main, "plugin:tray|set_icon", "{rid: " + rid + ", icon: " + image + "}"), "ok null");
    const std::filesystem::path last_icon = desktop.item(path)["IconName"];
    ASSERT_TRUE(std::filesystem::exists(last_icon));
    EXPECT_EQ(page_call(main, "plugin:tray|remove_by_id", "{id: 'velmora'}"), "ok null");
    EXPECT_TRUE(wait_until([&] { return desktop.item(path).empty(); }));
    EXPECT_FALSE(std::filesystem::exists(last_icon));
    EXPECT_EQ(page_call(main, "plugin:tray|get_by_id", "{id: 'velmora'}"), "ok null");
    EXPECT_EQ(page_call(main, "plugin:tray|set_title", "{rid: " + rid + ", title: 'x'}"),
              "err \"the tray icon \\\"velmora\\\" has been removed\"");
    EXPECT_EQ(page_call(main, "plugin:tray|remove_by_id", "{id: 'velmora'}"), "ok null");
  });
  std::filesystem::remove_all(folder);
}

// The tick of the first item in the first submenu of `w`'s bar; nullopt
// without one.
std::optional<bool> bar_tick(const Window& w) {
  auto bar = webview::read_menu_bar(w);
  if (!bar || !*bar || (*bar)->empty() || (**bar)[0].children.empty()) return std::nullopt;
  return (**bar)[0].children[0].checked;
}

TEST(TrayCommands, AClickedCheckItemShowsItsNewTickInEveryPlaceThatShowsIt) {
  with_main_page([&](App& a, const Window& main) {
    // One check item in three places: the bars of two windows (one menu
    // shown twice) and the tray's menu (another menu that holds it).
    ASSERT_TRUE(create_startup_error_window(a, "Нет связи"));
    const Window other = *a.get_window(kStartupErrorWindowLabel);
    const std::string bar = page_call(main, "plugin:menu|new", R"({kind: 'Menu', options: {items: [
            {text: 'Вид', items: [{id: 'wrap', text: 'Перенос', checked: false}, {id: 'mark', text: 'Метка'}]}]}})");
    ASSERT_TRUE(bar.starts_with("ok [")) << bar;
    const std::string wrap = rid_of(page_call(main, "plugin:menu|get", "{rid: " + rid_of(bar) + ", id: 'wrap'}"));
    const std::string tray_menu =
        page_call(main, "plugin:menu|new", "{kind: 'Menu', options: {items: [[" + wrap + ", 'Check']]}}");
    ASSERT_TRUE(tray_menu.starts_with("ok [")) << tray_menu;
    EXPECT_EQ(page_call(main, "plugin:menu|set_as_window_menu", "{rid: " + rid_of(bar) + "}"), "ok null");
    EXPECT_EQ(page_call(main, "plugin:menu|set_as_window_menu",
                        "{rid: " + rid_of(bar) +
                            ", label: " + json_string_literal(std::string(kStartupErrorWindowLabel)) + "}"),
              "ok null");
    const std::string made =
        page_call(main, "plugin:tray|new", "{options: {id: 'ticks', menu: [" + rid_of(tray_menu) + ", 'Menu']}}");
    ASSERT_EQ(made, "ok [" + rid_of(made) + ",\"ticks\"]");
    const std::string path = "/org/ayatana/NotificationItem/ticks";
    FakeTrayWatcher watcher;
    ASSERT_TRUE(watcher.owned());
    Desktop desktop;
    ASSERT_TRUE(desktop.bus);
    ASSERT_TRUE(watcher.registered(desktop.unique_name(), path));
    const std::string menu_path = desktop.item(path)["Menu"];
    ASSERT_FALSE(menu_path.empty());
    std::vector<Desktop::MenuItem> exported;
    ASSERT_TRUE(wait_until([&] {
      exported = desktop.menu(menu_path);
      return labels(exported) == std::vector<std::string>{"Перенос"} && exported[0].toggle_state == 0;
    })) << ::testing::PrintToString(labels(exported));
    const int tray_id = exported[0].id;
    // The tick the desktop reads; -2 for no such item (the menu was built
    // again and its item got another id).
    const auto tray_tick = [&] {
      for (const auto& item : desktop.menu(menu_path))
        if (item.id == tray_id) return item.toggle_state;
      return -2;
    };
    EXPECT_EQ(new_bar_items(a, main), 3u);
    EXPECT_EQ(new_bar_items(a, other), 3u);
    ASSERT_TRUE(listen_menu_events(main));

    struct Click {
      std::string where;
      const Window* bar;  // null for the tray's menu
      bool ticked;        // after it
    };
    const std::vector<Click> clicks{
        {"main's bar", &main, true},
        {"the tray's menu", nullptr, false},
        {"the other window's bar", &other, true},
        {"the tray's menu again", nullptr, false},
    };
    std::vector<std::string> events;
    const auto events_json = [&] {
      std::string out = "[";
      for (const auto& e : events) out += (out.size() > 1 ? ",\"" : "\"") + e + "\"";
      return out + "]";
    };
    for (const auto& c : clicks) {
      SCOPED_TRACE("a click in " + c.where);
      ASSERT_TRUE(c.bar ? bool(webview::activate_menu_bar_entry(*c.bar, {0, 0})) : desktop.click(menu_path, tray_id));
      events.push_back("wrap");
      EXPECT_TRUE(wait_until([&] { return menu_events(main) == events_json(); })) << menu_events(main);
      // Another item's event comes after every event of the click: one
      // event a click, none from showing the new tick.
      ASSERT_TRUE(webview::activate_menu_bar_entry(main, {0, 1}));
      events.push_back("mark");
      EXPECT_TRUE(wait_until([&] { return menu_events(main) == events_json(); })) << menu_events(main);
      EXPECT_EQ(page_call(main, "plugin:menu|is_checked", "{rid: " + wrap + ", kind: 'Check'}"),
                c.ticked ? "ok true" : "ok false");
      // Every place shows the tick, each in the widget it had.
      EXPECT_EQ(bar_tick(main), c.ticked);
      EXPECT_EQ(bar_tick(other), c.ticked);
      EXPECT_EQ(new_bar_items(a, main), 0u);
      EXPECT_EQ(new_bar_items(a, other), 0u);
      int shown = -2;
      EXPECT_TRUE(wait_until([&] { return (shown = tray_tick()) == int(c.ticked); })) << shown;
    }
    EXPECT_EQ(page_call(main, "plugin:tray|remove_by_id", "{id: 'ticks'}"), "ok null");
  });
}

}  // namespace
}  // namespace velmora::shell
