#include "webview/tray.hpp"

#include <libayatana-appindicator/app-indicator.h>

#include "webview/menu_widgets.hpp"
#include "webview/toolkit_objects.hpp"

namespace velmora::webview {

constexpr const char* kTrayGone = "the tray icon has been removed";
constexpr guint kReleaseDelayMs = 1000;

// The indicator and its menu; touched on the main thread only.
struct TrayIcon::Impl {
  std::weak_ptr<AppCore> app;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;  // a reference is held
  std::string path;

  void release() {
    if (indicator) {
      // Passive first: the desktop drops the item before its object goes.
      app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
      // The indicator finishes setting itself up on the bus in callbacks
      // of its own; one released before they ran stays exported. They are
      // due at once (the bus connection exists before any indicator), so
      // a short wait lets them run first.
      g_timeout_add_full(
          G_PRIORITY_LOW, kReleaseDelayMs,
          [](gpointer held) -> gboolean {
            g_object_unref(held);
            return G_SOURCE_REMOVE;
          },
          indicator, nullptr);
      indicator = nullptr;
    }
    if (menu) {
      gtk_widget_destroy(menu);
      g_object_unref(menu);
      menu = nullptr;
    }
  }

  ~Impl() {
    if (!indicator && !menu) return;
    auto core = app.lock();
    if (core && !core->on_main_thread()) {
      AppIndicator* held_indicator = indicator;
      GtkWidget* held_menu = menu;
      indicator = nullptr;
      menu = nullptr;
      auto posted = App(core).post([held_indicator, held_menu] {
        Impl rest;
        rest.indicator = held_indicator;
        rest.menu = held_menu;
        rest.release();
      });
      if (posted) return;
      indicator = held_indicator;
      menu = held_menu;
    }
    // On the main thread, or the loop is gone: nothing else touches them.
    release();
  }
};

namespace {

// The path libayatana exports an item under: its id with every character
// but letters and digits written as "_".
std::string item_path(const std::string& id) {
  std::string clean;
  for (char c : id) clean += (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ? c : '_';
  return "/org/ayatana/NotificationItem/" + clean;
}

template <typename F>
Result<void> on_indicator(const std::shared_ptr<TrayIcon::Impl>& impl, F&& fn) {
  if (!impl) return fail(kTrayGone);
  auto core = impl->app.lock();
  if (!core) return fail(kLoopEnded);
  auto done = on_main(core, [&]() -> Result<void> {
    if (!impl->indicator) return fail(kTrayGone);
    return fn(*impl);
  });
  if (!done) return fail(done.error());
  return *done;
}

// The item needs a menu: without one the desktop has nothing to show on a
// click and some hosts leave the item out.
void attach_menu(TrayIcon::Impl& impl, GtkWidget* menu) {
  g_object_ref_sink(menu);
  app_indicator_set_menu(impl.indicator, GTK_MENU(menu));
  if (impl.menu) {
    gtk_widget_destroy(impl.menu);
    g_object_unref(impl.menu);
  }
  impl.menu = menu;
}

}  // namespace

Result<TrayIcon> TrayIcon::create(const App& app, const std::string& id) {
  if (id.empty()) return fail("a tray icon needs an id");
  auto impl = std::make_shared<Impl>();
  impl->app = app.core();
  impl->path = item_path(id);
  TRY(flatten(on_main(app.core(), [&]() -> Result<void> {
    // The session bus connection the indicator will share, made now and
    // kept while the loop runs, so the indicator's own asynchronous
    // connection completes at once.
    static GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    (void)session;
    impl->indicator = app_indicator_new(id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!impl->indicator) return fail("cannot make the tray icon");
    app_indicator_set_status(impl->indicator, APP_INDICATOR_STATUS_ACTIVE);
    attach_menu(*impl, build_gtk_menu({}, nullptr));
    return ok();
  })));
  return TrayIcon(std::move(impl));
}

Result<void> TrayIcon::set_icon(const std::optional<std::filesystem::path>& png) const {
  return on_indicator(impl_, [&](Impl& impl) -> Result<void> {
    if (!png) {
      app_indicator_set_icon_full(impl.indicator, "", "");
      return ok();
    }
    // The full path as the icon's name, which hosts open as a file. No theme
    // path: libayatana's fallback to a GtkStatusIcon (no watcher on the bus)
    // reads past the end of the icon theme's search path when one is set.
    app_indicator_set_icon_full(impl.indicator, png->c_str(), "icon");
    return ok();
  });
}

Result<void> TrayIcon::set_menu(std::optional<std::vector<MenuEntry>> entries, MenuActivated on_activate) const {
  return on_indicator(impl_, [&](Impl& impl) -> Result<void> {
    attach_menu(impl, build_gtk_menu(entries.value_or(std::vector<MenuEntry>{}), std::move(on_activate)));
    return ok();
  });
}

Result<void> TrayIcon::update_menu_entries(const MenuEntry& entry) const {
  return on_indicator(impl_, [&](Impl& impl) -> Result<void> {
    if (impl.menu) update_gtk_menu(impl.menu, entry);
    return ok();
  });
}

Result<void> TrayIcon::set_title(const std::string& title) const {
  return on_indicator(impl_, [&](Impl& impl) -> Result<void> {
    app_indicator_set_label(impl.indicator, title.c_str(), "");
    app_indicator_set_title(impl.indicator, title.c_str());
    return ok();
  });
}

Result<void> TrayIcon::set_visible(bool visible) const {
  return on_indicator(impl_, [&](Impl& impl) -> Result<void> {
    app_indicator_set_status(impl.indicator, visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
    return ok();
  });
}

Result<void> TrayIcon::remove() const {
  return on_indicator(impl_, [&](Impl& impl) -> Result<void> {
    impl.release();
    return ok();
  });
}

std::string TrayIcon::bus_path() const { return impl_ ? impl_->path : std::string(); }

}  // namespace velmora::webview
