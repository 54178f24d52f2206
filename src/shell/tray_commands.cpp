// The tray module: icons in the desktop's notification area, each made by a
// page under an id, held in the application until removed and named to
// pages by resource ids. A tray's picture is written as a PNG file into a
// folder of this user's (the desktop reads the icon from a file), its menu
// is one the page built with the menu module, and its title is the text
// beside the icon. What the desktop's status items cannot do here (a
// tooltip, template pictures, choosing which click opens the menu) is
// accepted and changes nothing; the item reports no clicks, so a page's
// event handler for the tray never hears from it.

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>

#include "platform/files/files.hpp"
#include "shell/base_directories.hpp"
#include "shell/command_args.hpp"
#include "shell/image_args.hpp"
#include "shell/menu_nodes.hpp"
#include "shell/module_commands.hpp"
#include "shell/resource_table.hpp"
#include "webview/image_decode.hpp"
#include "webview/tray.hpp"

namespace velmora::shell {

namespace {

using base::JsonList;
using base::JsonValue;

constexpr std::string_view kModule = "tray";

struct TrayResource : PageResource {
  std::string id;
  webview::TrayIcon icon;
  // Main thread only (commands and menu refreshes run there).
  std::shared_ptr<MenuNode> menu;
  std::optional<std::filesystem::path> icon_folder;  // set by the page
  std::optional<std::filesystem::path> icon_file;    // the file shown now
  ~TrayResource() override;
  // A page that releases a tray removes it, as remove_by_id does.
  void on_close(const webview::App& app) override;
};

// The trays of the application, by id.
struct Trays {
  std::mutex m;
  std::map<std::string, std::shared_ptr<TrayResource>> by_id;
};

std::shared_ptr<Trays> trays(const webview::App& app) {
  (void)app.manage(std::make_shared<Trays>());
  return app.state<Trays>();
}

std::string fresh_tray_id() {
  static std::atomic<std::uint64_t> next{0};
  return "tray-icon-" + std::to_string(next.fetch_add(1));
}

std::string icon_file_name() {
  static std::atomic<std::uint64_t> next{0};
  // A new name for every picture: desktops keep icons they have loaded by
  // name.
  return "icon-" + std::to_string(next.fetch_add(1)) + ".png";
}

// The folder icons go to unless the page chose one: the application's
// folder in the user's runtime folder, else in its cache folder.
Result<std::filesystem::path> default_icon_folder(const std::string& identifier) {
  const BaseDirectoryContext context{identifier, std::nullopt};
  if (auto runtime = resolve_base_directory(BaseDirectory::Runtime, context))
    return std::filesystem::path(*runtime) / identifier / "tray-icons";
  return std::filesystem::path(TRY(resolve_base_directory(BaseDirectory::AppCache, context))) / "tray-icons";
}

void delete_icon_file(TrayResource& tray) {
  if (!tray.icon_file) return;
  if (auto folder = platform::open_directory(tray.icon_file->parent_path()))
    (void)platform::unlink_file_at(*folder, tray.icon_file->filename().string());
  tray.icon_file.reset();
}

TrayResource::~TrayResource() { delete_icon_file(*this); }

// Shows `image` (none: no icon) as the tray's icon, from a new file.
Result<void> show_icon(TrayResource& tray, const std::optional<webview::RgbaImage>& image,
                       const std::string& identifier) {
  if (!image) {
    TRY(tray.icon.set_icon(std::nullopt));
    delete_icon_file(tray);
    return ok();
  }
  const std::string png = TRY(webview::encode_png(*image));
  const std::filesystem::path folder = tray.icon_folder ? *tray.icon_folder : TRY(default_icon_folder(identifier));
  auto held = platform::open_or_create_directories(folder);
  if (!held)
    return fail("cannot make the tray icon folder " + platform::display_path(folder) + ": " + held.error().text());
  const std::string name = icon_file_name();
  auto file = platform::create_new_file_at(*held, name);
  if (!file)
    return fail("cannot write the tray icon " + platform::display_path(folder / name) + ": " + file.error().text());
  if (auto written = platform::write_file_bytes(*file, png); !written) {
    (void)platform::unlink_file_at(*held, name);
    return fail("cannot write the tray icon " + platform::display_path(folder / name) + ": " + written.error().text());
  }
  if (auto shown = tray.icon.set_icon(folder / name); !shown) {
    (void)platform::unlink_file_at(*held, name);
    return fail(shown.error());
  }
  delete_icon_file(tray);
  tray.icon_file = folder / name;
  return ok();
}

Result<void> show_menu(const webview::App& app, TrayResource& tray, std::shared_ptr<MenuNode> menu) {
  tray.menu = std::move(menu);
  if (!tray.menu) return tray.icon.set_menu(std::nullopt, nullptr);
  return tray.icon.set_menu(entries_of(*tray.menu), on_activate(app, tray.menu, ""));
}

Result<std::optional<std::filesystem::path>> folder_from(const Invocation& invocation, const JsonValue* value,
                                                         const std::string& key) {
  if (!value || value->is_null()) return std::optional<std::filesystem::path>();
  if (!value->is_string() || !std::filesystem::path(value->as_string()).is_absolute())
    return fail(invalid_args(invocation, key, "expected an absolute folder path"));
  return std::optional(std::filesystem::path(value->as_string()));
}

// A new rid for the tray in the calling page's table: a page may hold one
// tray under several rids (one from making it, one per look-up by id).
Result<std::uint32_t> held_by_page(const Invocation& invocation, const std::shared_ptr<TrayResource>& tray) {
  auto table = TRY(page_resources(invocation));
  return table->add(tray);
}

Result<JsonValue> make_tray(const Invocation& invocation, const std::string& identifier) {
  const JsonValue* options = TRY(find_arg(invocation, "options"));
  if (options && !options->is_object()) return fail(invalid_args(invocation, "options", "expected a map"));
  auto option = [&](const char* key) -> const JsonValue* { return options ? options->find(key) : nullptr; };
  auto text_option = [&](const char* key) -> Result<std::optional<std::string>> {
    const JsonValue* value = option(key);
    if (!value || value->is_null()) return std::optional<std::string>();
    if (!value->is_string()) return fail(invalid_args(invocation, key, "expected a string"));
    return std::optional(value->as_string());
  };
  const std::string id = TRY(text_option("id")).value_or(fresh_tray_id());
  const auto title = TRY(text_option("title"));
  (void)TRY(text_option("tooltip"));
  const auto image = TRY(image_from(invocation, option("icon"), "icon"));
  const auto folder = TRY(folder_from(invocation, option("tempDirPath"), "tempDirPath"));
  std::shared_ptr<MenuNode> menu;
  if (const JsonValue* named = option("menu"); named && !named->is_null())
    menu = TRY(menu_from(invocation, *named, "menu"));

  auto all = trays(invocation.app);
  {
    std::lock_guard lock(all->m);
    if (all->by_id.contains(id)) return fail("a tray icon with the id \"" + id + "\" already exists");
  }
  auto tray = std::make_shared<TrayResource>();
  tray->id = id;
  tray->icon_folder = folder;
  tray->icon = TRY(webview::TrayIcon::create(invocation.app, id));
  auto filled = [&]() -> Result<void> {
    TRY(show_icon(*tray, image, identifier));
    if (title) TRY(tray->icon.set_title(*title));
    return show_menu(invocation.app, *tray, menu);
  }();
  // Dropped, it leaves the desktop and its icon file goes.
  if (!filled) return fail(filled.error());
  {
    std::lock_guard lock(all->m);
    all->by_id[id] = tray;
  }
  const std::uint32_t rid = TRY(held_by_page(invocation, tray));
  return JsonValue(JsonList{JsonValue(std::uint64_t(rid)), JsonValue(id)});
}

std::shared_ptr<TrayResource> find_tray(const webview::App& app, const std::string& id) {
  auto all = trays(app);
  std::lock_guard lock(all->m);
  auto found = all->by_id.find(id);
  return found == all->by_id.end() ? nullptr : found->second;
}

Result<std::shared_ptr<TrayResource>> tray_arg(const Invocation& invocation) {
  auto tray = TRY(resource_arg<TrayResource>(invocation));
  if (find_tray(invocation.app, tray->id) != tray) return fail("the tray icon \"" + tray->id + "\" has been removed");
  return tray;
}

// Takes the tray `id` off the desktop and out of the application; no such
// tray is no error.
Result<void> remove_tray(const webview::App& app, const std::string& id) {
  std::shared_ptr<TrayResource> tray;
  {
    auto all = trays(app);
    std::lock_guard lock(all->m);
    if (auto found = all->by_id.find(id); found != all->by_id.end()) {
      tray = found->second;
      all->by_id.erase(found);
    }
  }
  if (!tray) return ok();
  TRY(tray->icon.remove());
  delete_icon_file(*tray);
  return ok();
}

void TrayResource::on_close(const webview::App& app) {
  if (find_tray(app, id).get() == this) (void)remove_tray(app, id);
}

// A setting that the status items of this desktop do not have: the tray
// and the flag are checked, and nothing changes.
CommandHandler ignored_flag(std::string key) {
  return [key = std::move(key)](const Invocation& invocation) -> Result<JsonValue> {
    (void)TRY(tray_arg(invocation));
    (void)TRY(bool_arg(invocation, key));
    return JsonValue(nullptr);
  };
}

// The trays whose menu is among `holders`.
std::vector<std::shared_ptr<TrayResource>> trays_among(const webview::App& app, const MenuHolders& holders) {
  std::vector<std::shared_ptr<TrayResource>> out;
  auto all = trays(app);
  std::lock_guard lock(all->m);
  for (const auto& [id, tray] : all->by_id)
    if (tray->menu && holders.contains(tray->menu.get())) out.push_back(tray);
  return out;
}

}  // namespace

void rebuild_tray_menus(const webview::App& app, const MenuHolders& holders) {
  for (const auto& tray : trays_among(app, holders)) (void)show_menu(app, *tray, tray->menu);
}

void update_tray_menus(const webview::App& app, const MenuHolders& holders, const webview::MenuEntry& entry) {
  for (const auto& tray : trays_among(app, holders)) (void)tray->icon.update_menu_entries(entry);
}

void add_tray_commands(CommandHandlers& handlers, const ApplicationIdentity& identity) {
  auto add = [&](std::string_view name, CommandHandler handler) {
    add_module_command(handlers, kModule, name, std::move(handler));
  };
  const std::string identifier = identity.identifier;
  add("new", [identifier](const Invocation& invocation) { return make_tray(invocation, identifier); });
  add("get_by_id", [](const Invocation& invocation) -> Result<JsonValue> {
    auto tray = find_tray(invocation.app, TRY(invocation.string_arg("id")));
    if (!tray) return JsonValue(nullptr);
    return JsonValue(std::uint64_t(TRY(held_by_page(invocation, tray))));
  });
  add("remove_by_id", [](const Invocation& invocation) -> Result<JsonValue> {
    const std::string id = TRY(invocation.string_arg("id"));
    TRY(remove_tray(invocation.app, id));
    return JsonValue(nullptr);
  });
  auto set_icon = [identifier](const Invocation& invocation) -> Result<JsonValue> {
    auto tray = TRY(tray_arg(invocation));
    const auto image = TRY(image_arg(invocation, "icon"));
    if (invocation.args && invocation.args->find("asTemplate")) (void)TRY(bool_arg(invocation, "asTemplate"));
    TRY(show_icon(*tray, image, identifier));
    return JsonValue(nullptr);
  };
  add("set_icon", set_icon);
  // Template pictures are a macOS notion: the picture is shown as it is.
  add("set_icon_with_as_template", set_icon);
  add("set_icon_as_template", ignored_flag("asTemplate"));
  add("set_menu", [](const Invocation& invocation) -> Result<JsonValue> {
    auto tray = TRY(tray_arg(invocation));
    std::shared_ptr<MenuNode> menu;
    if (const JsonValue* named = TRY(find_arg(invocation, "menu")); named) menu = TRY(menu_arg(invocation, "menu"));
    TRY(show_menu(invocation.app, *tray, std::move(menu)));
    return JsonValue(nullptr);
  });
  // The desktop's host decides which click opens an item's menu.
  add("set_show_menu_on_left_click", ignored_flag("onLeft"));
  add("set_temp_dir_path", [](const Invocation& invocation) -> Result<JsonValue> {
    auto tray = TRY(tray_arg(invocation));
    const JsonValue* path = TRY(find_arg(invocation, "path"));
    tray->icon_folder = TRY(folder_from(invocation, path, "path"));
    return JsonValue(nullptr);
  });
  add("set_title", [](const Invocation& invocation) -> Result<JsonValue> {
    auto tray = TRY(tray_arg(invocation));
    const auto title = TRY(invocation.optional_string_arg("title"));
    TRY(tray->icon.set_title(title.value_or("")));
    return JsonValue(nullptr);
  });
  // The status items of this desktop carry no tooltip.
  add("set_tooltip", [](const Invocation& invocation) -> Result<JsonValue> {
    (void)TRY(tray_arg(invocation));
    (void)TRY(invocation.optional_string_arg("tooltip"));
    return JsonValue(nullptr);
  });
  add("set_visible", [](const Invocation& invocation) -> Result<JsonValue> {
    auto tray = TRY(tray_arg(invocation));
    const bool visible = TRY(bool_arg(invocation, "visible"));
    TRY(tray->icon.set_visible(visible));
    return JsonValue(nullptr);
  });
}

}  // namespace velmora::shell
